// condctl: the conditions server seen from the network: its folders and conditions, its run
// number, and condition updates. Exit status: 0 success, 1 error, 2 bad usage, 3 no server.
#include <CLI/CLI.hpp>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include "FileText.h"

#include "conditions/CommandPayload.h"
#include "cool/Exception.h"
#include "cool/IDatabase.h"
#include "dim/Client.h"
#include "dim/Exception.h"

namespace {

const char* const kFolders = "FOLDERS_SERVICE";
const char* const kConditions = "CONDITIONS_SERVICE";

std::vector<std::string> entries(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\0', start);
    if (end == std::string::npos) end = list.size();
    out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The table of one snapshot: path, tab, condition name, a line per folder.
std::string table(const std::string& folderList, const std::string& conditionList) {
  const auto f = entries(folderList);
  const auto c = entries(conditionList);
  if (f.size() != c.size()) {
    throw std::runtime_error("the server's lists disagree: " + std::to_string(f.size()) +
                             " folders but " + std::to_string(c.size()) + " conditions");
  }
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) out += f[i] + "\t" + c[i] + "\n";
  return out;
}

// Reads both lists; the folders list is read again after the conditions, so a snapshot that
// changed in between is read once more.
std::string list(dim::Client& client) {
  for (int attempt = 0;; ++attempt) {
    const std::string before = client.read(kFolders).bytes;
    const std::string conditionList = client.read(kConditions).bytes;
    const std::string after = client.read(kFolders).bytes;
    if (before == after || attempt == 3) return table(after, conditionList);
  }
}

void watch(dim::Client& client, std::ostream& out) {
  std::mutex m;
  std::condition_variable cv;
  std::string folderList, conditionList, shown;
  bool haveFolders = false, haveConditions = false;
  auto show = [&] {
    if (!haveFolders || !haveConditions) return;
    if (entries(folderList).size() != entries(conditionList).size()) return;  // mid-update
    const std::string t = table(folderList, conditionList);
    if (t == shown) return;
    if (!shown.empty()) out << '\n';
    out << t << std::flush;
    shown = t;
  };
  auto subFolders = client.subscribe(kFolders, [&](const dim::Value& v) {
    std::lock_guard lock(m);
    folderList = v.bytes;
    haveFolders = true;
    show();
  });
  auto subConditions = client.subscribe(kConditions, [&](const dim::Value& v) {
    std::lock_guard lock(m);
    conditionList = v.bytes;
    haveConditions = true;
    show();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [] { return false; });  // until interrupted
}

// The payload of an update, refused here when the server or its database would refuse it.
std::string updatePayload(const std::string& start, const std::string& folder,
                          const std::string& text) {
  cond::CommandPayload p;
  const auto [end, ec] =
      std::from_chars(start.data(), start.data() + start.size(), p.intervalStart);
  if (ec != std::errc() || end != start.data() + start.size()) {
    throw std::invalid_argument("START '" + start + "' is not a 32-bit signed integer");
  }
  if (p.intervalStart < 0) {
    throw std::invalid_argument("START " + start +
                                " gives a negative validity key, which the database refuses");
  }
  cool::validatePath(folder);
  if (text.size() > 16777215) {
    throw std::invalid_argument("the text has " + std::to_string(text.size()) +
                                " bytes; a condition holds at most 16777215");
  }
  p.folder = folder;
  p.text = text;
  return cond::encodeCommandPayload(p);
}

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "condctl: the conditions server on the network.\n"
      "The broker comes from DIM_BROKER (host[:port]) and the other DIM_* settings.\n"
      "Exit status: 0 success, 1 error, 2 bad usage, 3 no server."};
  app.require_subcommand(1);
  auto* listCmd = app.add_subcommand("list", "print each folder and its condition name");
  auto* watchCmd = app.add_subcommand("watch", "print the table again on every update");
  auto* runCmd = app.add_subcommand("run-number", "print the run number");
  auto* update = app.add_subcommand(
      "update", "store TEXT in FOLDER from interval START on (the server sends no reply)");
  std::string start, folder, text, file;
  update->add_option("START", start, "interval start, a 32-bit signed integer (key = START x 10^9)")
      ->required();
  update->add_option("FOLDER", folder, "folder path, at most 511 bytes")->required();
  auto* textOpt = update->add_option("--text", text, "the payload text");
  auto* fileOpt = update->add_option("--file", file, "read the payload text from this file");
  textOpt->excludes(fileOpt);
  fileOpt->excludes(textOpt);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }
  try {
    std::string payload;
    if (*update) {
      if (textOpt->count() + fileOpt->count() != 1) {
        err << "condctl update: give the text with --text TEXT or --file PATH\n";
        return 2;
      }
      payload = updatePayload(start, folder, fileOpt->count() ? readFile(file) : text);
    }
    dim::Client client;
    if (*listCmd) {
      out << list(client);
    } else if (*watchCmd) {
      watch(client, out);
    } else if (*runCmd) {
      const dim::Value v = client.read("RUN_NB_SERVICE");
      if (v.bytes.size() != sizeof(int))
        throw std::runtime_error("RUN_NB_SERVICE does not hold one integer");
      int n = 0;
      std::memcpy(&n, v.bytes.data(), sizeof n);
      out << n << '\n';
    } else if (*update) {
      client.send("COND_DB_COMMAND", payload);
      out << "sent: " << folder << " from " << start
          << "; the server sends no reply (see 'condctl list' or its console)\n";
    }
  } catch (const dim::NotFound& e) {
    err << "condctl: " << e.what() << "; is conditions_server running?\n";
    return 3;
  } catch (const std::exception& e) {
    err << "condctl: " << e.what() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return run(argc, argv, std::cout, std::cerr);
}
