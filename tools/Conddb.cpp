// conddb: administer a conditions database from the command line.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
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
  const std::size_t at = connect.find(";dbname=");
  if (at == std::string::npos) return "?";
  const std::size_t from = at + 8;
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

}  // namespace

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "conddb: administer a conditions database.\n"
      "CONNECT is a connection string: sqlite://;schema=<file>;dbname=<NAME> or\n"
      "postgresql://<host>[:<port>][,<host2>[:<port2>]...];schema=<SCHEMA>;dbname=<NAME>"
      "[;user=<USER>]\n"
      "Exit status: 0 success, 1 error, 2 bad usage."};
  tools::addVersion(app, "conddb");
  app.require_subcommand(1);
  std::string connect, path, keyArgument, keyOption, start, text, file;
  cool::ChannelId channel = cond::kChannel;

  auto* create = app.add_subcommand("create", "create the database (and its file when needed)");
  create->add_option("CONNECT", connect, "connection string")->required();

  auto* upgrade = app.add_subcommand(
      "upgrade",
      "bring an existing database's schema up to this version (PostgreSQL: the change "
      "notices other servers follow)");
  upgrade->add_option("CONNECT", connect, "connection string")->required();

  auto* ls = app.add_subcommand("ls", "list every node: path, tab, folder or folderset");
  ls->add_option("CONNECT", connect, "connection string")->required();

  auto* st = app.add_subcommand(
      "store",
      "store a text in field \"data\" of FOLDER, valid from KEY (or START) on, creating the "
      "folder; warns when its folder path or condition name alone is larger than a server's "
      "lists may be (CONDITIONS_LIST_LIMIT bytes, default 33550336: deploy/mosquitto.conf's "
      "broker)");
  st->add_option("CONNECT", connect, "connection string")->required();
  st->add_option("FOLDER", path, "folder path")->required();
  // KEY stays positional (scripts give it so); --key says the same, --start says it in starts.
  auto* sinceOpt = st->add_option("KEY", keyArgument, "the validity key the object starts at");
  auto* keyOpt = st->add_option("--key", keyOption, "the same as KEY");
  auto* startOpt = st->add_option(
      "--start", start, "instead of a key: an interval start, key = START x 10^9 (as condctl)");
  for (auto* a : {sinceOpt, keyOpt, startOpt}) {
    for (auto* b : {sinceOpt, keyOpt, startOpt}) {
      if (a != b) a->excludes(b);
    }
  }
  st->add_option("--channel", channel, "channel (default 0)");
  auto* textOpt = st->add_option("--text", text, "the payload text");
  auto* fileOpt = st->add_option("--file", file, "read the payload text from this file");
  textOpt->excludes(fileOpt);
  fileOpt->excludes(textOpt);

  auto* sh =
      app.add_subcommand("show",
                         "print FOLDER's objects: channel, since (key), interval start (key / "
                         "10^9), until (key), insertion time, payload");
  sh->add_option("CONNECT", connect, "connection string")->required();
  sh->add_option("FOLDER", path, "folder path")->required();

  std::string dest;
  auto* cp = app.add_subcommand(
      "copy", "copy every node and object of SOURCE into DEST, a new database (either backend)");
  cp->add_option("SOURCE", connect, "connection string of the database to copy")->required();
  cp->add_option("DEST", dest, "connection string of the database to create")->required();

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
  if (const auto status = tools::parseArguments(app, "conddb", argc, argv, out, err))
    return *status;
  try {
    if (*create) {
      service().createDatabase(connect);
      out << "created the conditions database '" << databaseName(connect)
          << "', holding its root folder set /\n";
    } else if (*upgrade) {
      const std::vector<std::string> done = service().upgradeDatabase(connect);
      for (const std::string& line : done) out << cond::escaped(line) << '\n';
      if (done.empty()) out << "the schema is up to date: nothing to do\n";
    } else if (*ls) {
      auto db = service().openDatabase(connect, true);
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
    } else if (*st) {
      if (textOpt->count() + fileOpt->count() != 1) {
        err << "conddb store: give the payload with --text TEXT or --file PATH\n";
        return 2;
      }
      // A number where the folder belongs, a path where the key does: the two swapped.
      if (!path.empty() && path.front() != '/' && !keyArgument.empty() &&
          keyArgument.front() == '/') {
        err << "conddb store: FOLDER '" << cond::escaped(path) << "' is not a folder path and KEY '"
            << cond::escaped(keyArgument)
            << "' is one: did you mean CONNECT FOLDER KEY (conddb store CONNECT "
            << cond::escaped(keyArgument) << " " << cond::escaped(path) << ")?\n";
        return 2;
      }
      if (sinceOpt->count() + keyOpt->count() + startOpt->count() != 1) {
        err << "conddb store: give where the object starts with KEY or --key KEY (a key), or "
               "--start START (key START x 10^9)\n";
        return 2;
      }
      const cool::ValidityKey since = startOpt->count() ? parseStart(start)
                                      : keyOpt->count() ? parseKey(keyOption, "--key")
                                                        : parseKey(keyArgument, "KEY");
      const std::string payload = fileOpt->count() ? tools::readFile(file, cond::kTextLimit) : text;
      warnIfPastListLimit(path, payload, err);
      auto db = service().openDatabase(connect, false);
      cond::storeCondition(*db, path, since, payload, {}, channel);
      out << "stored in " << cond::escaped(path) << ", channel " << channel << ", from "
          << cond::describeKey(since) << "\n";
    } else if (*sh) {
      show(connect, path, out);
    } else if (*cp) {
      // The total, for the progress lines, from a listing of its own: the copy reads its own
      // snapshot, so a writer in between may move it a little (the figures stay bounded).
      const std::uint64_t total = service().openDatabase(connect, true)->listAllNodes(true).size();
      const auto began = std::chrono::steady_clock::now();
      const cool::CopyCounts n = cool::copyDatabase(connect, dest, [&](const cool::CopyCounts& c) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        err << "conddb copy: " << tools::copyProgress(c.nodes + 1, total, c.objects, elapsed)
            << '\n';  // + 1: the root, made with dest
      });
      // The root counts, as conddb ls lists it.
      out << "copied " << n.nodes + 1
          << " nodes (the root / included, as 'conddb ls' lists them) and " << n.objects
          << " objects\n";
    }
  } catch (const std::exception& e) {
    err << "conddb: " << cond::escaped(e.what()) << '\n';
    return 1;
  }
  return 0;
}

}  // namespace conddb
