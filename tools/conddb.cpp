// conddb: administer a conditions database from the command line (create, list, store, show).
// Exit status: 0 success, 1 error, 2 bad usage.
#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include "FileText.h"

#include "cool/cool.h"

namespace {

// Text payloads go into the one field of the folders the server itself creates.
const char* const kField = "data";
// Goes to createFolder when store has to make the folder; a folder that already exists is used
// without it.
const char* const kDescription = "Test Folder <storage_type=7>";

// Keeps a payload value free of raw tabs and newlines, so show's output can be split on them.
// Doubling the backslash keeps the result unambiguous: a real newline prints as \n, but a
// backslash followed by the letter n prints as \\n.
std::string escape(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The remaining control bytes become two hex digits, so 0x1b prints as \x1b. Because c is
        // unsigned, bytes from 0x80 up are not taken for control bytes, and UTF-8 text passes
        // through unchanged.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// from_chars stops at the first character it can't use, so the check on end is what refuses
// "12abc" instead of reading it as 12. Empty text, a leading space or plus sign, and values that
// overflow fail too.
cool::ValidityKey parseKey(const std::string& text) {
  cool::ValidityKey key = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
  if (ec != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument("SINCE '" + text + "' is not a 64-bit integer");
  }
  // The upper bound is excluded because store ends the interval at ValidityKeyMax; a key equal to
  // it would leave the interval empty.
  if (key < cool::ValidityKeyMin || key >= cool::ValidityKeyMax) {
    throw std::invalid_argument("SINCE " + text + " is outside [" +
                                std::to_string(cool::ValidityKeyMin) + ", " +
                                std::to_string(cool::ValidityKeyMax) + ")");
  }
  return key;
}

cool::IDatabaseSvc& service() {
  return cool::DatabaseSvcFactory::databaseService();
}

// The key is parsed and the payload built before the database is opened, so a bad SINCE throws
// without creating a folder.
void store(const std::string& connect, const std::string& path, const std::string& sinceText,
           cool::ChannelId channel, const std::string& text) {
  const cool::ValidityKey since = parseKey(sinceText);
  cool::FolderSpecification spec(cool::FolderVersioning::SINGLE_VERSION);
  spec.payloadSpecification().extend(kField, cool::StorageType::String16M);
  cool::Record payload(spec.payloadSpecification());
  payload[kField].setValue(text);  // checks the size before anything is written

  auto db = service().openDatabase(connect, false);
  // spec shapes only a folder made here, but the payload follows spec in either case, with its
  // single field kField.
  auto folder = db->existsFolder(path) ? db->getFolder(path)
                                       : db->createFolder(path, spec, kDescription, true);
  folder->storeObject(since, cool::ValidityKeyMax, payload, channel, "");
}

void show(const std::string& connect, const std::string& path, std::ostream& out) {
  auto db = service().openDatabase(connect, true);
  auto folder = db->getFolder(path);
  auto it = folder->browseObjects(cool::ValidityKeyMin, cool::ValidityKeyMax,
                                  cool::ChannelSelection::all());
  const auto& spec = folder->folderSpecification().payloadSpecification();
  while (auto obj = it->next()) {
    out << obj->channelId() << '\t' << obj->since() << '\t' << obj->until() << '\t'
        << obj->insertionTime();
    // A single field prints as the bare value; with several, each becomes name=value in its own
    // tab-separated column.
    for (std::size_t i = 0; i < spec.size(); ++i) {
      std::ostringstream value;
      obj->payload()[spec[i].name].printValue(value);
      out << '\t' << (spec.size() > 1 ? spec[i].name + "=" : "") << escape(value.str());
    }
    out << '\n';
  }
}

// Parsing and execution have separate try blocks, so usage errors return 2 and failures while
// working return 1. SINCE is taken as a string and checked in store, so a malformed key returns 1.
int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "conddb: administer a conditions database.\n"
      "CONNECT is a connection string: sqlite://;schema=<file>;dbname=<NAME>\n"
      "Exit status: 0 success, 1 error, 2 bad usage."};
  // Exactly one subcommand is accepted, which lets them all share the variables below.
  app.require_subcommand(1);
  std::string connect, path, since, text, file;
  cool::ChannelId channel = 0;

  auto* create = app.add_subcommand("create", "create the database (and its file when needed)");
  create->add_option("CONNECT", connect, "connection string")->required();

  auto* ls = app.add_subcommand("ls", "list every node: path, tab, folder or folderset");
  ls->add_option("CONNECT", connect, "connection string")->required();

  auto* st = app.add_subcommand(
      "store",
      "store a text in field \"data\" of FOLDER, valid from SINCE on, creating the folder");
  st->add_option("CONNECT", connect, "connection string")->required();
  st->add_option("FOLDER", path, "folder path")->required();
  st->add_option("SINCE", since, "validity key the object starts at")->required();
  st->add_option("--channel", channel, "channel (default 0)");
  auto* textOpt = st->add_option("--text", text, "the payload text");
  auto* fileOpt = st->add_option("--file", file, "read the payload text from this file");
  // Giving both options is a parse error; giving neither gets past the parser and is caught before
  // store is called.
  textOpt->excludes(fileOpt);
  fileOpt->excludes(textOpt);

  auto* sh =
      app.add_subcommand("show", "print FOLDER's objects: channel, since, until, time, payload");
  sh->add_option("CONNECT", connect, "connection string")->required();
  sh->add_option("FOLDER", path, "folder path")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError, but exit returns 0 for it; every other code
    // is folded into 2.
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }
  try {
    if (*create) {
      service().createDatabase(connect);
    } else if (*ls) {
      auto db = service().openDatabase(connect, true);
      for (const auto& node : db->listAllNodes(true)) {
        out << node << '\t' << (db->existsFolder(node) ? "folder" : "folderset") << '\n';
      }
    } else if (*st) {
      // Counts the options rather than testing text, so an explicitly empty --text is still
      // accepted.
      if (textOpt->count() + fileOpt->count() != 1) {
        err << "conddb store: give the payload with --text TEXT or --file PATH\n";
        return 2;
      }
      // The file is read while the arguments are evaluated, before store opens the database.
      store(connect, path, since, channel, fileOpt->count() ? readFile(file) : text);
    } else if (*sh) {
      show(connect, path, out);
    }
  } catch (const std::exception& e) {
    err << "conddb: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv, std::cout, std::cerr);
}
