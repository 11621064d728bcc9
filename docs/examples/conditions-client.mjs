// A reader and sender for conditions_server in Node.js with MQTT.js, written from
// docs/wire-protocol.md alone. Run `npm ci` here first.
//   node conditions-client.mjs list                     the folders and their condition names
//   node conditions-client.mjs run-number               the run number
//   node conditions-client.mjs update START FOLDER TEXT [--timeout SECONDS]
//                                       store TEXT in FOLDER from START on, and wait (default
//                                       30 s) for the server's answer
// The broker comes from DIM_BROKER (host:port, or a list of them), the login from DIM_BROKER_USERNAME and
// DIM_BROKER_PASSWORD_FILE, the topic prefix from DIM_TOPIC_PREFIX.
// Exit status: 0 success (update: stored or already stored), 1 error (update: refused),
// 2 bad usage, 3 no live server, 4 (update) no final answer in time: the update was sent and
// may still be stored.
import crypto from "node:crypto";
import fs from "node:fs";
import net from "node:net";
import mqtt from "mqtt";

const prefix = process.env.DIM_TOPIC_PREFIX || "dim";
// DIM_BROKER may list several brokers (host:port,host:port,[v6]:port, each perhaps written
// mqtt://host:port): the first that answers is used. This example speaks no TLS (mqtts://).
const brokers = (process.env.DIM_BROKER || "localhost:1883").split(",").map((address) => {
  if (/^mqtts:\/\//i.test(address)) fail(2, `DIM_BROKER: '${address}': this example has no TLS (mqtts://)`);
  const bare = address.replace(/^mqtt:\/\//i, "").replace(/\/$/, "");
  const m = /^\[([^\]]+)\](?::(\d+))?$/.exec(bare) || /^([^:/]+)(?::(\d+))?$/.exec(bare);
  if (!m) fail(2, `DIM_BROKER: '${address}' is not host[:port], [v6addr][:port] or mqtt://host[:port]`);
  return { host: m[1], port: Number(m[2] || 1883), address };
});
// The first broker that takes a TCP connection within 2 s, or nothing.
async function firstBroker() {
  for (const b of brokers) {
    const answered = await new Promise((resolve) => {
      const socket = net.connect({ host: b.host, port: b.port });
      const done = (ok) => {
        socket.destroy();
        resolve(ok);
      };
      socket.setTimeout(2000, () => done(false));
      socket.once("connect", () => done(true));
      socket.once("error", () => done(false));
    });
    if (answered) return b;
  }
  return null;
}
const server = "COND_DB_INTERFACE";
const timeoutMs = 5000;
// The login, if any: the client id and the reply topic begin with its user name.
const user = process.env.DIM_BROKER_USERNAME || "";
const idUser = user || "anonymous";
const random = crypto.randomBytes(16).toString("hex");  // unguessable: nobody can take our session
const clientId = `${idUser}/${random}`;
const replyTopic = `${prefix}/replies/${idUser}/${random}`;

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
  const options = { protocolVersion: 5, clean: true, reconnectPeriod: 0, clientId };
  if (user) {
    options.username = user;
    const file = process.env.DIM_BROKER_PASSWORD_FILE;
    if (file) options.password = fs.readFileSync(file, "utf8").split("\n")[0];
  }
  const url = broker.host.includes(":") ? `mqtt://[${broker.host}]:${broker.port}` : `mqtt://${broker.host}:${broker.port}`;
  const client = mqtt.connect(url, options);
  client.on("error", (e) => ending || fail(1, `${broker.address}: ${e.message}`));
  return client;
}

// Ends the connection and exits; an error while the connection ends changes nothing.
let ending = false;
function finish(client, status) {
  ending = true;
  client.end(false, () => process.exit(status));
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
      finish(client, 0);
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
    finish(client, 0);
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

// An answer for a person, as condctl prints it: "stored: /A/b from 5 (new folder)".
function describe(answer, about) {
  let line = typeof answer.outcome === "string" ? answer.outcome.replace("-", " ") : "an answer without an outcome";
  if (about) line += `: ${about}`;
  if (answer.created === true) line += " (new folder)";
  if (typeof answer.reason === "string" && answer.reason) line += `: ${answer.reason}`;
  return line;
}

// Sends the command with a response topic (our own reply topic, subscribed first at QoS 1) and
// correlation data, prints each interim answer ("retrying") and the final one.
function update(startText, folder, text, answerSeconds) {
  const start = Number(startText);
  if (!Number.isInteger(start) || start < 0 || start > 2147483647) fail(2, `START '${startText}' is not a 32-bit integer of 0 or more`);
  if (!(answerSeconds > 0)) fail(2, "--timeout takes a number of seconds above 0");
  const payload = commandPayload(start, folder, text);
  const about = `${folder} from ${start}`;
  const correlation = crypto.randomBytes(16);
  const presence = presenceTracker();
  const client = connect();
  let subscribed = false;
  let sent = false;
  // Sends once the reply topic is subscribed and a live server takes the command.
  const trySend = () => {
    const record = presence.live();
    if (sent || !subscribed || !record || !record.commands.some((c) => c.name === "COND_DB_COMMAND")) return;
    sent = true;
    const properties = { responseTopic: replyTopic, correlationData: correlation };
    client.publish(`${prefix}/commands/COND_DB_COMMAND`, payload, { qos: 2, retain: false, properties }, (err) => {
      if (err) fail(1, `the broker refused the command: ${err.message}`);
    });
    setTimeout(() => fail(4, `no final answer within ${answerSeconds} s: the update of ${about} was sent and may still be stored; check with list`), answerSeconds * 1000);
  };
  client.on("message", (topic, message, packet) => {
    if (topic === `${prefix}/servers/${server}`) {
      presence.take(message, packet);
      trySend();
      return;
    }
    if (topic !== replyTopic || !correlation.equals(packet.properties?.correlationData ?? Buffer.alloc(0))) return;
    let answer;
    try {
      answer = JSON.parse(message.toString("utf8"));
    } catch {
      return;
    }
    if (answer.outcome === "retrying") {
      process.stdout.write(`${describe(answer)}\n`);
      return;
    }
    process.stdout.write(`${describe(answer, about)}\n`);
    finish(client, answer.outcome === "stored" || answer.outcome === "already-stored" ? 0 : 1);
  });
  client.on("connect", () => {
    // Answers come at QoS 1; the presence record at QoS 0 like every reader's.
    client.subscribe({ [replyTopic]: { qos: 1 }, [`${prefix}/servers/${server}`]: { qos: 0 } }, (err) => {
      if (err) fail(1, `the broker refused a subscription (${replyTopic}, ${prefix}/servers/${server}): ${err.message}`);
      subscribed = true;
      trySend();
    });
  });
  setTimeout(() => sent || fail(3, `no live server ${server} answered within ${timeoutMs} ms`), timeoutMs);
}

const broker = await firstBroker();
if (!broker) fail(1, `no broker of DIM_BROKER (${brokers.map((b) => b.address).join(", ")}) answered`);
const [command, ...args] = process.argv.slice(2);
if (command === "list" && args.length === 0) list();
else if (command === "run-number" && args.length === 0) runNumber();
else if (command === "update" && args.length === 3) update(...args, 30);
else if (command === "update" && args.length === 5 && args[3] === "--timeout") update(...args.slice(0, 3), Number(args[4]));
else fail(2, "usage: list | run-number | update START FOLDER TEXT [--timeout SECONDS]");
