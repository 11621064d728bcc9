// conddb: administer a conditions database from the command line.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include <conditions/ConditionScanner.h>
#include "ToolSupport.h"
#include "Tools.h"
#include "conditions/Condition.h"
#include "conditions/Escape.h"
#include "cool/cool.h"

namespace conddb {

namespace {

// KEY or --key K: a raw validity key, as the database stores it.
cool::ValidityKey parseKey(const std::string& text, const std::string& name) {
  cool::ValidityKey key = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(name + " '" + cond::escaped(text) + "' is not a 64-bit integer");
  }
  if (key < cool::ValidityKeyMin || key >= cool::ValidityKeyMax) {
    throw std::invalid_argument(name + " " + text + " is outside [" +
                                std::to_string(cool::ValidityKeyMin) + ", " +
                                std::to_string(cool::ValidityKeyMax) + ")");
  }
  return key;
}

// --start N: the key N x 10^9, as the server stores a command's interval start.
cool::ValidityKey parseStart(const std::string& text) {
  cool::ValidityKey start = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), start);
  constexpr cool::ValidityKey largest = (cool::ValidityKeyMax - 1) / cond::kKeysPerStart;
  if (ec != std::errc() || end != text.data() + text.size() || start < 0 || start > largest) {
    throw std::invalid_argument("--start '" + cond::escaped(text) +
                                "' is not a whole number from 0 to " + std::to_string(largest));
  }
  return start * cond::kKeysPerStart;
}

// The database name of a connection string, for messages (the rest may hold what is not to be
// printed).
std::string databaseName(const std::string& connect) {
  // The leading semicolon is part of the match, so only a whole dbname setting after another part
  // is found; otherwise the messages show "?". The 8 below is the length of ";dbname=".
  const std::size_t at = connect.find(";dbname=");
  if (at == std::string::npos) return "?";
  const std::size_t from = at + 8;
  // A setting after the name, such as ";user=", is cut off. When no semicolon follows, find gives
  // npos and the length is larger than what is left, so substr runs to the end.
  return cond::escaped(connect.substr(from, connect.find(';', from) - from));
}

// The largest list entry a server's broker carries: deploy/mosquitto.conf's max_packet_size
// (33,554,432) less the 4,096 bytes the server keeps for a packet's topic and properties, or
// CONDITIONS_LIST_LIMIT. conddb has no broker to ask.
constexpr std::size_t kDeployListLimit = 33554432 - 4096;

std::size_t listLimit() {
  const char* text = std::getenv("CONDITIONS_LIST_LIMIT");
  if (text == nullptr || *text == '\0') return kDeployListLimit;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text, text + std::strlen(text), n);
  if (ec != std::errc() || *end != '\0' || n == 0) {
    throw std::invalid_argument("CONDITIONS_LIST_LIMIT='" + cond::escaped(text) +
                                "' is not a whole number of bytes above 0");
  }
  return n;
}

// A store whose entry alone is past the limit makes a server's lists too large for its broker:
// the server refuses such a command; conddb stores it, and says so first.
void warnIfPastListLimit(const std::string& path, const std::string& text, std::ostream& err) {
  const std::size_t limit = listLimit();
  const std::size_t name = conditionName(text).size() + 1, folder = path.size() + 1;
  if (name <= limit && folder <= limit) return;
  err << "conddb store: warning: the " << (folder > limit ? "folder path" : "condition name")
      << " alone takes " << std::max(name, folder) << " bytes of a list, more than the " << limit
      << " a broker set up as deploy/mosquitto.conf carries ("
      << (std::getenv("CONDITIONS_LIST_LIMIT") ? "CONDITIONS_LIST_LIMIT" : "its max_packet_size")
      << "): a server on this database cannot publish its lists (it refuses such a command)\n";
}

cool::IDatabaseSvc& service() {
  return cool::DatabaseSvcFactory::databaseService();
}

void show(const std::string& connect, const std::string& path, std::ostream& out) {
  auto db = service().openDatabase(connect, true);
  auto folder = db->getFolder(path);
  auto it = folder->browseObjects(cool::ValidityKeyMin, cool::ValidityKeyMax,
                                  cool::ChannelSelection::all());
  const auto& spec = folder->folderSpecification().payloadSpecification();
  while (auto obj = it->next()) {
    out << obj->channelId() << '\t' << obj->since() << '\t' << cond::startText(obj->since()) << '\t'
        << obj->until() << '\t' << obj->insertionTime();
    for (std::size_t i = 0; i < spec.size(); ++i) {
      std::ostringstream value;
      obj->payload()[spec[i].name].printValue(value);
      out << '\t' << (spec.size() > 1 ? spec[i].name + "=" : "") << cond::escaped(value.str());
    }
    out << '\n';
  }
}

// What the command line said: each subcommand, and the words and options of each.
struct Args {
  CLI::App *create = nullptr, *upgrade = nullptr, *ls = nullptr, *store = nullptr;
  CLI::App *show = nullptr, *copy = nullptr;
  std::string connect, path, keyArgument, keyOption, start, text, file, dest;
  cool::ChannelId channel = cond::kChannel;
  CLI::Option *sinceOpt = nullptr, *keyOpt = nullptr, *startOpt = nullptr;
  CLI::Option *textOpt = nullptr, *fileOpt = nullptr;
};

void addStore(CLI::App& app, Args& a) {
  CLI::App* st = a.store = app.add_subcommand(
      "store",
      "store a text in field \"data\" of FOLDER, valid from KEY (or START) on, creating the "
      "folder; warns when its folder path or condition name alone is larger than a server's "
      "lists may be (CONDITIONS_LIST_LIMIT bytes, default 33550336: deploy/mosquitto.conf's "
      "broker)");
  st->add_option("CONNECT", a.connect, "connection string")->required();
  st->add_option("FOLDER", a.path, "folder path")->required();
  // KEY stays positional (scripts give it so); --key says the same, --start says it in starts.
  a.sinceOpt = st->add_option("KEY", a.keyArgument, "the validity key the object starts at");
  a.keyOpt = st->add_option("--key", a.keyOption, "the same as KEY");
  a.startOpt = st->add_option(
      "--start", a.start, "instead of a key: an interval start, key = START x 10^9 (as condctl)");
  tools::excludeEachOther({a.sinceOpt, a.keyOpt, a.startOpt});
  st->add_option("--channel", a.channel, "channel (default 0)");
  a.textOpt = st->add_option("--text", a.text, "the payload text");
  a.fileOpt = st->add_option("--file", a.file, "read the payload text from this file");
  tools::excludeEachOther({a.textOpt, a.fileOpt});
}

void addSubcommands(CLI::App& app, Args& a) {
  tools::addVersion(app, "conddb");
  app.require_subcommand(1);
  a.create = app.add_subcommand("create", "create the database (and its file when needed)");
  a.create->add_option("CONNECT", a.connect, "connection string")->required();
  a.upgrade = app.add_subcommand(
      "upgrade",
      "bring an existing database's schema up to this version (PostgreSQL: the change "
      "notices other servers follow)");
  a.upgrade->add_option("CONNECT", a.connect, "connection string")->required();
  a.ls = app.add_subcommand("ls", "list every node: path, tab, folder or folderset");
  a.ls->add_option("CONNECT", a.connect, "connection string")->required();
  addStore(app, a);
  a.show = app.add_subcommand("show",
                              "print FOLDER's objects: channel, since (key), interval start (key / "
                              "10^9), until (key), insertion time, payload");
  a.show->add_option("CONNECT", a.connect, "connection string")->required();
  a.show->add_option("FOLDER", a.path, "folder path")->required();
  a.copy = app.add_subcommand(
      "copy", "copy every node and object of SOURCE into DEST, a new database (either backend)");
  a.copy->add_option("SOURCE", a.connect, "connection string of the database to copy")->required();
  a.copy->add_option("DEST", a.dest, "connection string of the database to create")->required();
  // Set last: subcommands made after it would print it too. Its sections become the man page's.
  app.footer(
      "\nExamples:\n"
      "  conddb create 'sqlite://;schema=/var/lib/conditions-server/conditions.db;dbname=COND'\n"
      "      make the database, its file and its root folder set\n"
      "  conddb store \"$DB\" /Calo/Gain --start 100 --text '<condition name=\"G1\"/>'\n"
      "      store a condition from interval start 100 (key 100000000000) on\n"
      "  conddb store \"$DB\" /Calo/Gain 100000000001 --file gain.xml\n"
      "      from the raw key 100000000001 (--key says it too), the text from a file\n"
      "  conddb show \"$DB\" /Calo/Gain\n"
      "      every object of the folder, a line each\n"
      "  conddb copy \"$DB\" 'postgresql://db1;schema=conditions;dbname=COND;user=conditions'\n"
      "      copy the whole database into a new one on PostgreSQL\n"
      "\nFiles:\n"
      "  FILE   the SQLite database of sqlite://;schema=FILE; SQLite makes FILE-wal, FILE-shm\n"
      "         and FILE-journal beside it, so a writer needs to write its folder too\n"
      "  /etc/conditions-server/conditions-server.env\n"
      "         the service's settings, its database's connection string (CONDITIONS_DB)\n");
}

void runCreate(const Args& a, std::ostream& out) {
  service().createDatabase(a.connect);
  out << "created the conditions database '" << databaseName(a.connect)
      << "', holding its root folder set /\n";
}

void runUpgrade(const Args& a, std::ostream& out) {
  const std::vector<std::string> done = service().upgradeDatabase(a.connect);
  for (const std::string& line : done) out << cond::escaped(line) << '\n';
  if (done.empty()) out << "the schema is up to date: nothing to do\n";
}

void runLs(const Args& a, std::ostream& out, std::ostream& err) {
  auto db = service().openDatabase(a.connect, true);
  for (const auto& node : db->listAllNodes(true)) {
    bool folder = true;
    try {
      folder = db->existsFolder(node);
    } catch (const cool::UnsupportedSpecification& e) {
      // Written by another tool: still a folder (folder sets have no fields), and listed.
      err << "conddb ls: " << cond::escaped(node)
          << " is a folder this build cannot read: " << cond::escaped(e.what()) << '\n';
    }
    out << cond::escaped(node) << '\t' << (folder ? "folder" : "folderset") << '\n';
  }
}

// store's words: bad usage is said on err, with status 2.
std::optional<int> checkStoreWords(const Args& a, std::ostream& err) {
  if (a.textOpt->count() + a.fileOpt->count() != 1) {
    err << "conddb store: give the payload with --text TEXT or --file PATH\n";
    return 2;
  }
  // A number where the folder belongs, a path where the key does: the two swapped.
  if (!a.path.empty() && a.path.front() != '/' && !a.keyArgument.empty() &&
      a.keyArgument.front() == '/') {
    err << "conddb store: FOLDER '" << cond::escaped(a.path) << "' is not a folder path and KEY '"
        << cond::escaped(a.keyArgument)
        << "' is one: did you mean CONNECT FOLDER KEY (conddb store CONNECT "
        << cond::escaped(a.keyArgument) << " " << cond::escaped(a.path) << ")?\n";
    return 2;
  }
  if (a.sinceOpt->count() + a.keyOpt->count() + a.startOpt->count() != 1) {
    err << "conddb store: give where the object starts with KEY or --key KEY (a key), or "
           "--start START (key START x 10^9)\n";
    return 2;
  }
  return std::nullopt;
}

int runStore(const Args& a, std::ostream& out, std::ostream& err) {
  if (const auto usage = checkStoreWords(a, err)) return *usage;
  const cool::ValidityKey since = a.startOpt->count() ? parseStart(a.start)
                                  : a.keyOpt->count() ? parseKey(a.keyOption, "--key")
                                                      : parseKey(a.keyArgument, "KEY");
  const std::string payload =
      a.fileOpt->count() ? tools::readFile(a.file, cond::kTextLimit) : a.text;
  warnIfPastListLimit(a.path, payload, err);
  auto db = service().openDatabase(a.connect, false);
  cond::storeCondition(*db, a.path, since, payload, {}, a.channel);
  out << "stored in " << cond::escaped(a.path) << ", channel " << a.channel << ", from "
      << cond::describeKey(since) << "\n";
  return 0;
}

void runCopy(const Args& a, std::ostream& out, std::ostream& err) {
  // The total, for the progress lines, from a listing of its own: the copy reads its own
  // snapshot, so a writer in between may move it a little (the figures stay bounded).
  const std::uint64_t total = service().openDatabase(a.connect, true)->listAllNodes(true).size();
  const auto began = std::chrono::steady_clock::now();
  const cool::CopyCounts n = cool::copyDatabase(a.connect, a.dest, [&](const cool::CopyCounts& c) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    err << "conddb copy: " << tools::copyProgress(c.nodes + 1, total, c.objects, elapsed)
        << '\n';  // + 1: the root, made with dest
  });
  // The root counts, as conddb ls lists it.
  out << "copied " << n.nodes + 1 << " nodes (the root / included, as 'conddb ls' lists them) and "
      << n.objects << " objects\n";
}

// The one subcommand given (CLI11 takes only one: require_subcommand(1)).
int runSubcommand(const Args& a, std::ostream& out, std::ostream& err) {
  if (*a.create) {
    runCreate(a, out);
  } else if (*a.upgrade) {
    runUpgrade(a, out);
  } else if (*a.ls) {
    runLs(a, out, err);
  } else if (*a.store) {
    return runStore(a, out, err);
  } else if (*a.show) {
    show(a.connect, a.path, out);
  } else if (*a.copy) {
    runCopy(a, out, err);
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "conddb: administer a conditions database.\n"
      "CONNECT is a connection string: sqlite://;schema=<file>;dbname=<NAME> or\n"
      "postgresql://<host>[:<port>][,<host2>[:<port2>]...];schema=<SCHEMA>;dbname=<NAME>"
      "[;user=<USER>]\n"
      "Exit status: 0 success, 1 error, 2 bad usage."};
  Args a;
  addSubcommands(app, a);
  if (const auto status = tools::parseArguments(app, "conddb", argc, argv, out, err))
    return *status;
  try {
    return runSubcommand(a, out, err);
  } catch (const std::exception& e) {
    err << "conddb: " << cond::escaped(e.what()) << '\n';
    return 1;
  }
}

}  // namespace conddb
