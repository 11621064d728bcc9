// A reader and sender for conditions_server in Node.js with MQTT.js, written from
// docs/wire-protocol.md alone. Run `npm ci` here first.
//   node conditions-client.mjs list                     the folders and their condition names
//   node conditions-client.mjs run-number               the run number
//   node conditions-client.mjs update START FOLDER TEXT store TEXT in FOLDER from START on
// The broker comes from DIM_BROKER (host:port), the topic prefix from DIM_TOPIC_PREFIX.
// Exit status: 0 success, 1 error, 2 bad usage, 3 no live server.
import mqtt from "mqtt";

const prefix = process.env.DIM_TOPIC_PREFIX || "dim";
const broker = process.env.DIM_BROKER || "localhost:1883";
const server = "COND_DB_INTERFACE";
const timeoutMs = 5000;

function fail(status, message) {
  process.stderr.write(`conditions-client: ${message}\n`);
  process.exit(status);
}

// A list: every entry followed by one NUL byte.
function entries(bytes) {
  const text = bytes.toString("utf8");
  return text.length === 0 ? [] : text.slice(0, -1).split("\0");
}

function connect() {
  const client = mqtt.connect(`mqtt://${broker}`, { protocolVersion: 5, clean: true, reconnectPeriod: 0 });
  client.on("error", (e) => fail(1, `${broker}: ${e.message}`));
  return client;
}

// The presence record, live only while it is there and its message expiry has not passed.
function presenceTracker() {
  let record = null;
  let until = Infinity;
  return {
    take(payload, packet) {
      if (payload.length === 0) {
        record = null;
        return;
      }
      record = JSON.parse(payload.toString("utf8"));
      const expiry = packet.properties?.messageExpiryInterval;
      until = expiry === undefined ? Infinity : Date.now() + expiry * 1000;
    },
    live() {
      return record !== null && Date.now() < until ? record : null;
    },
  };
}

function subscribeAll(client, topics, onMessage) {
  client.on("message", onMessage);
  client.on("connect", () => {
    client.subscribe(topics, { qos: 0 }, (err, granted) => {
      if (err) fail(1, err.message);
      for (const g of granted) if (g.qos >= 0x80) fail(1, `the broker refused the subscription to ${g.topic}`);
    });
  });
  setTimeout(() => fail(3, `no live server ${server} answered within ${timeoutMs} ms`), timeoutMs);
}

function list() {
  const presence = presenceTracker();
  const lists = { FOLDERS_SERVICE: null, CONDITIONS_SERVICE: null };
  const client = connect();
  subscribeAll(
    client,
    [`${prefix}/servers/${server}`, `${prefix}/services/FOLDERS_SERVICE`, `${prefix}/services/CONDITIONS_SERVICE`],
    (topic, payload, packet) => {
      if (topic === `${prefix}/servers/${server}`) presence.take(payload, packet);
      else lists[topic.slice(`${prefix}/services/`.length)] = payload;
      const record = presence.live();
      if (!record || lists.FOLDERS_SERVICE === null || lists.CONDITIONS_SERVICE === null) return;
      if (record.byteOrder !== "little-endian") fail(1, `unexpected byte order ${record.byteOrder}`);
      // Pair the latest two only when their counts are equal: otherwise a rebuild is under way.
      const folders = entries(lists.FOLDERS_SERVICE);
      const conditions = entries(lists.CONDITIONS_SERVICE);
      if (folders.length !== conditions.length) return;
      process.stdout.write(folders.map((f, i) => `${f}\t${conditions[i]}\n`).join(""));
      client.end(false, () => process.exit(0));
    },
  );
}

function runNumber() {
  const presence = presenceTracker();
  const client = connect();
  subscribeAll(client, [`${prefix}/servers/${server}`, `${prefix}/services/RUN_NB_SERVICE`], (topic, payload, packet) => {
    if (topic === `${prefix}/servers/${server}`) {
      presence.take(payload, packet);
      return;
    }
    if (!presence.live() || payload.length !== 4) return;
    process.stdout.write(`${payload.readInt32LE(0)}\n`);
    client.end(false, () => process.exit(0));
  });
}

// Offset 0: 4-byte little-endian interval start; 4: 512-byte NUL-ended folder; 516: NUL-ended text.
function commandPayload(start, folder, text) {
  const folderBytes = Buffer.from(folder, "utf8");
  if (folderBytes.length > 511) fail(2, "the folder path has more than 511 bytes");
  const head = Buffer.alloc(516);
  head.writeInt32LE(start, 0);
  folderBytes.copy(head, 4);
  return Buffer.concat([head, Buffer.from(text, "utf8"), Buffer.from([0])]);
}

function update(startText, folder, text) {
  const start = Number(startText);
  if (!Number.isInteger(start) || start < 0 || start > 2147483647) fail(2, `START '${startText}' is not a 32-bit integer of 0 or more`);
  const payload = commandPayload(start, folder, text);
  const presence = presenceTracker();
  const client = connect();
  let sent = false;
  subscribeAll(client, [`${prefix}/servers/${server}`], (topic, message, packet) => {
    presence.take(message, packet);
    const record = presence.live();
    if (sent || !record || !record.commands.some((c) => c.name === "COND_DB_COMMAND")) return;
    sent = true;
    client.publish(`${prefix}/commands/COND_DB_COMMAND`, payload, { qos: 2, retain: false }, (err) => {
      if (err) fail(1, `the broker refused the command: ${err.message}`);
      process.stdout.write(`sent: ${folder} from ${start}\n`);
      client.end(false, () => process.exit(0));
    });
  });
}

const [command, ...args] = process.argv.slice(2);
if (command === "list" && args.length === 0) list();
else if (command === "run-number" && args.length === 0) runNumber();
else if (command === "update" && args.length === 3) update(...args);
else fail(2, "usage: list | run-number | update START FOLDER TEXT");
