// condctl: the conditions server seen from the network: its folders and conditions, its run
// number, and condition updates.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

#include <conditions/ListFollower.h>
#include "CondctlArgs.h"
#include "NetworkClient.h"
#include "ToolSupport.h"
#include "Tools.h"
#include "conditions/CommandPayload.h"
#include "conditions/Escape.h"
#include "conditions/FolderPath.h"
#include "conditions/Keys.h"
#include "conditions/Names.h"
#include "conditions/ReadProtocol.h"
#include "dim/Client.h"
#include "dim/Exception.h"
#include "timestamp/Utc.h"

namespace condctl {

namespace {

// The table of one snapshot: path, tab, condition name, a line per folder, each escaped so
// that a name cannot add rows or columns.
std::string table(const std::string& folderList, const std::string& conditionList) {
  const auto f = tools::splitList(folderList);
  const auto c = tools::splitList(conditionList);
  if (f.size() != c.size()) {
    throw std::runtime_error("the server's lists disagree: " + std::to_string(f.size()) +
                             " folders but " + std::to_string(c.size()) + " conditions");
  }
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    out += cond::escaped(f[i]) + "\t" + cond::escaped(c[i]) + "\n";
  }
  return out;
}

// Reads folders, conditions, folders, and again while the folders list changed in between or
// the counts differ (a rebuild under way: its next message completes it). docs/wire-protocol.md
// gives this pairing rule.
std::string list(dim::Client& client) {
  for (int attempt = 0;; ++attempt) {
    const std::string before = client.read(cond::kFoldersServiceName).bytes();
    const std::string conditionList = client.read(cond::kConditionsServiceName).bytes();
    const std::string after = client.read(cond::kFoldersServiceName).bytes();
    const bool paired =
        before == after && tools::splitList(after).size() == tools::splitList(conditionList).size();
    if (paired || attempt == 9) return table(after, conditionList);
  }
}

// What changed between two tables (lines "path\tname"), a line each, stamped with the time:
// "TIME\tadded\tPATH\tNAME", "TIME\tchanged\tPATH\tNAME" (the new name), then
// "TIME\tremoved\tPATH\tNAME" (the last name).
std::string changes(const std::string& before, const std::string& after) {
  const auto rows = [](const std::string& table) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t tab = line.find('\t');
      out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return out;
  };
  const auto old = rows(before), now = rows(after);
  const std::map<std::string, std::string> oldNames(old.begin(), old.end());
  const std::map<std::string, std::string> newNames(now.begin(), now.end());
  const std::string time = timestamp::utcNow();
  std::string out;
  for (const auto& [path, name] : now) {
    const auto was = oldNames.find(path);
    if (was == oldNames.end()) {
      out += time + "\tadded\t" + path + "\t" + name + "\n";
    } else if (was->second != name) {
      out += time + "\tchanged\t" + path + "\t" + name + "\n";
    }
  }
  for (const auto& [path, name] : old) {
    if (newNames.count(path) == 0) out += time + "\tremoved\t" + path + "\t" + name + "\n";
  }
  return out;
}

// The whole table once, then only what changed, as it changes.
void watch(dim::Client& client, std::ostream& out) {
  std::mutex m;
  std::condition_variable cv;
  std::string folderList, conditionList, shown;
  bool haveFolders = false, haveConditions = false, first = true;
  auto show = [&] {
    if (!haveFolders || !haveConditions) return;
    // Unequal counts: a rebuild is under way, and its next list completes it.
    if (tools::splitList(folderList).size() != tools::splitList(conditionList).size()) return;
    const std::string t = table(folderList, conditionList);
    if (first) {
      out << t << std::flush;
      first = false;
    } else if (t != shown) {
      out << changes(shown, t) << std::flush;
    }
    shown = t;
  };
  // The lists once, then their changes: a new folder costs its entry, not the lists.
  cond::ListFollower follower(
      client,
      [&](const std::string& f, const std::string& c) {
        std::lock_guard lock(m);
        folderList = f;
        conditionList = c;
        haveFolders = haveConditions = true;
        show();
      },
      cond::kServerName);
  std::unique_lock lock(m);
  cv.wait(lock, [] { return false; });  // until interrupted
}

std::string startOf(std::int64_t key);

// True when a live conditions server is on the broker: its retained messages are current.
bool serverLive(dim::Client& client) {
  const auto servers = client.servers();
  return std::any_of(servers.begin(), servers.end(),
                     [](const dim::ServerInfo& s) { return s.name == cond::kServerName; });
}

// The object topics' filters for folders and subtrees (every folder without any): one per
// subtree not already under another, so that no object comes twice.
std::vector<std::string> objectFilters(std::vector<std::string> subtrees) {
  for (auto& s : subtrees) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    cond::checkFolderPath(s);
  }
  std::sort(subtrees.begin(), subtrees.end());
  std::vector<std::string> filters;
  std::string last;
  for (const std::string& s : subtrees) {
    if (s == "/") return {"objects/#"};
    if (!last.empty() && s.compare(0, last.size(), last) == 0 &&
        (s.size() == last.size() || s[last.size()] == '/')) {
      continue;  // under the one before
    }
    last = s;
    filters.push_back("objects/+" + s + "/#");  // "#" takes the folder itself too
  }
  if (filters.empty()) filters.push_back("objects/#");
  return filters;
}

// One line of an object topic's message: "TIME\tFOLDER\tCHANNEL\tSTART\tSIZE\tCONDITION",
// or "" for a message that is not a server's object.
std::string objectLine(const dim::Retained& r) {
  const auto since = r.properties.find("since");
  const auto size = r.properties.find("size");
  const auto name = r.properties.find("condition");
  const std::size_t slash = r.topic.find('/', std::strlen("objects/"));
  if (since == r.properties.end() || size == r.properties.end() || slash == std::string::npos) {
    return "";
  }
  std::int64_t key = 0;
  const auto [end, ec] =
      std::from_chars(since->second.data(), since->second.data() + since->second.size(), key);
  if (ec != std::errc() || key < 0) return "";
  const std::string channel = r.topic.substr(8, slash - 8);
  return timestamp::utcNow() + "\t" + cond::escaped(r.topic.substr(slash)) + "\t" +
         cond::escaped(channel) + "\t" + startOf(key) + "\t" + cond::escaped(size->second) + "\t" +
         cond::escaped(name == r.properties.end() ? "-" : name->second) + "\n";
}

// Each current object of the folders asked for (the broker's retained ones), then every new
// object as it comes, a line each.
void watchObjects(dim::Client& client, const std::vector<std::string>& subtrees,
                  std::ostream& out) {
  const std::vector<std::string> filters = objectFilters(subtrees);
  if (!serverLive(client)) {
    throw dim::NotFound(std::string("no live server '") + cond::kServerName + "' on the broker");
  }
  std::mutex m;
  std::vector<std::unique_ptr<dim::Client::Subscription>> subs;
  for (const std::string& f : filters) {
    subs.push_back(client.subscribeRetained(f, [&](const dim::Retained& r) {
      const std::string line = objectLine(r);
      std::lock_guard lock(m);
      if (!line.empty()) out << line << std::flush;
    }));
  }
  std::condition_variable cv;
  std::unique_lock lock(m);
  cv.wait(lock, [] { return false; });  // until interrupted
}

// How a word of the command line reads: a folder path begins with '/', a number is digits
// with perhaps a sign. It names what a misplaced word is.
bool looksLikePath(const std::string& word) {
  return !word.empty() && word.front() == '/';
}
bool looksLikeNumber(const std::string& word) {
  const std::size_t digits = !word.empty() && (word[0] == '-' || word[0] == '+') ? 1 : 0;
  return word.size() > digits && word.find_first_not_of("0123456789", digits) == std::string::npos;
}

// A mistake in the order or kind of the words: bad usage (status 2), told as what it is.
struct Usage : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The folder and start of "update FOLDER START", "update START FOLDER" (the older order) or
// "update FOLDER --start START".
std::pair<std::string, std::string> updateWords(const std::vector<std::string>& words,
                                                const std::string& startOption, bool hasOption) {
  if (words.empty()) throw Usage("give the folder and the start: condctl update FOLDER START");
  std::string folder = words[0], start = words.size() > 1 ? words[1] : std::string();
  if (words.size() > 1 && looksLikePath(words[1]) && !looksLikePath(words[0])) {
    std::swap(folder, start);  // START FOLDER
  }
  if (hasOption) {
    if (words.size() > 1) {
      throw Usage("the start is given twice, as '" + cond::escaped(start) + "' and as --start " +
                  cond::escaped(startOption) + ": give it once");
    }
    start = startOption;
  }
  if (words.size() > 1 && looksLikePath(start)) {
    throw Usage("START '" + cond::escaped(start) +
                "' is a folder path where a number was expected: condctl update takes one "
                "folder, FOLDER START");
  }
  if (!looksLikePath(folder) && looksLikeNumber(folder)) {
    throw Usage("FOLDER '" + cond::escaped(folder) +
                "' is a number where a folder path was expected (a path begins with '/'): "
                "condctl update FOLDER START");
  }
  if (start.empty() && !hasOption) {
    throw Usage("give the start after the folder: condctl update " + cond::escaped(folder) +
                " START, or --start START");
  }
  return {folder, start};
}

// The words of "show FOLDER [START]" (and of "history FOLDER", whose start is --from): a number
// where the folder belongs, or a path where the start does, is named, with the order to use.
void checkReadWords(const std::string& command, const std::string& order, const std::string& folder,
                    const std::string& start) {
  if (!looksLikePath(folder) && looksLikeNumber(folder)) {
    throw Usage("FOLDER '" + cond::escaped(folder) +
                "' is a number where a folder path was expected: did you mean " + order +
                (looksLikePath(start) ? " (condctl " + command + " " + cond::escaped(start) + " " +
                                            cond::escaped(folder) + ")"
                                      : std::string()) +
                "?");
  }
  if (looksLikePath(start)) {
    throw Usage("START '" + cond::escaped(start) + "' is a folder path where a number was " +
                "expected: condctl " + command + " takes one folder, FOLDER [START]");
  }
}

// The payload of an update, refused here when the server or its database would refuse it.
std::string updatePayload(const std::string& start, const std::string& folder,
                          const std::string& text) {
  cond::CommandPayload p;
  const auto [end, ec] =
      std::from_chars(start.data(), start.data() + start.size(), p.intervalStart);
  if (ec != std::errc() || end != start.data() + start.size()) {
    throw std::invalid_argument("START '" + cond::escaped(start) +
                                "' is not a 32-bit signed integer");
  }
  if (p.intervalStart < 0) {
    throw std::invalid_argument("START " + start +
                                " gives a negative validity key, which the database refuses");
  }
  cond::checkFolderPath(folder);
  if (text.size() > cond::kTextLimit) {
    throw std::invalid_argument("the text has " + std::to_string(text.size()) +
                                " bytes; a condition holds at most " +
                                std::to_string(cond::kTextLimit));
  }
  p.folder = folder;
  p.text = text;
  return cond::encodeCommandPayload(p);
}

// The live conditions server's status, one "name: value" line each, from its presence record.
std::string status(dim::Client& client) {
  for (const auto& server : client.servers()) {
    if (server.name != cond::kServerName) continue;
    const auto j =
        nlohmann::json::parse(server.status.empty() ? "{}" : server.status, nullptr, false);
    std::string out = cond::escaped("server: " + server.name + " on " + server.host + ", pid " +
                                    std::to_string(server.pid) + ", version " + server.version +
                                    ", started " + server.started) +
                      "\n";
    if (!j.is_object() || j.empty()) return out + "status: none published (an older server)\n";
    // A stable, line-oriented form: nested objects flattened as "commands.stored".
    std::function<void(const nlohmann::json&, const std::string&)> lines =
        [&](const nlohmann::json& node, const std::string& at) {
          for (const auto& [key, value] : node.items()) {
            const std::string name = at.empty() ? key : at + "." + key;
            if (value.is_object()) {
              lines(value, name);
            } else {
              out += cond::escaped(name + ": " +
                                   (value.is_string() ? value.get<std::string>() : value.dump())) +
                     "\n";
            }
          }
        };
    lines(j, "");
    return out;
  }
  throw dim::NotFound(std::string("no live server '") + cond::kServerName + "' on the broker");
}

// An answer for a person: its outcome ("stored", "already stored", "refused", "retrying"),
// what it is about when given, and its reason when it has one.
std::string describe(const nlohmann::json& answer, const std::string& about = {}) {
  const auto field = [&](const char* name) {
    return answer.is_object() && answer.contains(name) && answer.at(name).is_string()
               ? answer.at(name).get<std::string>()
               : std::string();
  };
  std::string line = field("outcome");
  std::replace(line.begin(), line.end(), '-', ' ');
  if (line.empty()) line = "an answer without an outcome";
  if (!about.empty()) line += ": " + about;
  if (answer.is_object() && answer.contains("created") && answer.at("created") == true) {
    line += " (new folder)";
  }
  if (const std::string reason = field("reason"); !reason.empty()) line += ": " + reason;
  return cond::escaped(line);
}

int updateAndWait(dim::Client& client, const std::string& payload, const std::string& folder,
                  const std::string& start, double timeoutSeconds, std::ostream& out,
                  std::ostream& err) {
  const auto timeout = std::chrono::milliseconds(static_cast<long long>(timeoutSeconds * 1000));
  std::string final;
  try {
    final = client.call(cond::kCommandName, payload, timeout, [&](const std::string& interim) {
      out << describe(nlohmann::json::parse(interim, nullptr, false)) << '\n' << std::flush;
    });
  } catch (const dim::Timeout&) {
    err << "condctl: no final answer within " << timeoutSeconds << " s: the update of " << folder
        << " from start " << start
        << " was sent and may still be stored; check with 'condctl list' (a new folder), "
           "'conddb show' on the database, or the server's console\n";
    return 4;
  }
  const auto answer = nlohmann::json::parse(final, nullptr, false);
  const auto outcome = answer.is_object() ? answer.find("outcome") : answer.end();
  const bool success =
      outcome != answer.end() && (*outcome == "stored" || *outcome == "already-stored");
  out << describe(answer, folder + " from " + start) << '\n';
  return success ? 0 : 1;
}

// One read request's answer, as JSON; an "error" answer is thrown with its reason.
nlohmann::json read(dim::Client& client, const nlohmann::json& request,
                    std::chrono::milliseconds timeout) {
  const auto answer = nlohmann::json::parse(
      client.request(cond::kReadRequestName, request.dump(), timeout), nullptr, false);
  if (!answer.is_object()) throw std::runtime_error("the server's answer is not a JSON object");
  if (answer.contains("error")) {
    throw std::runtime_error(answer.value("reason", answer["error"].dump()));
  }
  return answer;
}

// A validity key as an interval start: the key / 10^9, with its fraction when there is one.
std::string startOf(std::int64_t key) {
  std::string out = std::to_string(key / 1000000000);
  if (const std::int64_t rest = key % 1000000000; rest != 0) {
    std::string fraction = std::to_string(rest);
    out += "." + std::string(9 - fraction.size(), '0') + fraction;
  }
  return out;
}

// The text of an object of an answer, from "text" or "textBase64".
std::string textOf(const nlohmann::json& object) {
  if (object.contains("text")) return object.at("text").get<std::string>();
  try {
    return cond::fromBase64(object.value("textBase64", ""));
  } catch (const cond::WireError& e) {
    throw std::runtime_error(std::string("the server's answer holds a bad text: ") + e.what());
  }
}

std::int64_t startKey(const std::string& start) {
  std::int32_t s = 0;
  const auto [end, ec] = std::from_chars(start.data(), start.data() + start.size(), s);
  if (ec != std::errc() || end != start.data() + start.size() || s < 0) {
    throw std::invalid_argument("START '" + cond::escaped(start) +
                                "' is not a 32-bit integer of at least 0");
  }
  return std::int64_t{s} * 1000000000;
}

// --key K: a raw validity key.
std::int64_t rawKey(const std::string& text) {
  std::int64_t key = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
  if (ec != std::errc() || end != text.data() + text.size() || key < 0 || key == cond::kKeyMax) {
    throw std::invalid_argument("--key '" + cond::escaped(text) + "' is not a key from 0 to " +
                                std::to_string(cond::kKeyMax - 1));
  }
  return key;
}

// Every object of the folder from the key on, following the cursor to the end: a line each.
void history(dim::Client& client, const std::string& folder, std::int64_t from, int limit,
             std::chrono::milliseconds timeout, std::ostream& out) {
  nlohmann::json request{{"folder", folder}, {"from", from}, {"limit", limit}};
  for (;;) {
    const auto answer = read(client, request, timeout);
    for (const auto& o : answer.at("objects")) {
      const std::int64_t since = o.at("since"), until = o.at("until");
      out << startOf(since) << '\t' << since << '\t'
          << (until == cond::kKeyMax ? std::string("end") : std::to_string(until)) << '\t'
          << o.at("channel").get<std::uint32_t>() << '\t'
          << cond::escaped(o.at("inserted").get<std::string>()) << '\t'
          << o.at("size").get<std::uint64_t>() << '\t'
          << cond::escaped(o.at("condition").get<std::string>()) << '\n';
    }
    out << std::flush;
    if (answer.at("next").is_null()) return;
    request["after"] = answer.at("next");
  }
}

// The text of the object of channel valid at key (the latest: the key range's end).
void show(dim::Client& client, const std::string& folder, std::int64_t key, std::uint32_t channel,
          std::chrono::milliseconds timeout, std::ostream& out) {
  if (key == cond::kKeyMax - 1 && serverLive(client)) {
    // The latest object's topic holds its whole text, unless it was cut: no request then.
    const auto object = client.readRetained("objects/" + std::to_string(channel) + folder);
    if (object && object->properties.count("truncated") != 0 &&
        object->properties.at("truncated") == "false") {
      out << cond::escaped(object->payload) << '\n';
      return;
    }
  }
  const auto answer = read(
      client, {{"folder", folder}, {"from", key}, {"to", key}, {"channel", channel}, {"limit", 1}},
      timeout);
  const auto& objects = answer.at("objects");
  if (objects.empty()) {
    throw std::runtime_error("no object of channel " + std::to_string(channel) + " of " + folder +
                             " is valid at " + cond::describeKey(key));
  }
  nlohmann::json object = objects.at(0);
  if (object.at("truncated") == true) {
    object = read(client,
                  {{"folder", folder},
                   {"text", "full"},
                   {"since", object.at("since")},
                   {"channel", channel}},
                  timeout)
                 .at("objects")
                 .at(0);
  }
  out << cond::escaped(textOf(object)) << '\n';
}

// update: the words and the text checked and the payload made before connecting, then sent.
int runUpdate(Args& a, std::ostream& out, std::ostream& err) {
  std::vector<std::string> words;
  if (a.firstWord->count()) words.push_back(a.folder);
  if (a.secondWord->count()) words.push_back(a.start);
  const auto [folder, start] = updateWords(words, a.updateStart, a.updateStartOpt->count() > 0);
  if (a.textOpt->count() + a.fileOpt->count() != 1) {
    err << "condctl update: give the text with --text TEXT or --file PATH\n";
    return 2;
  }
  const std::string payload = updatePayload(
      start, folder, a.fileOpt->count() ? tools::readFile(a.file, cond::kTextLimit) : a.text);
  dim::Client client;
  if (!a.noWait) return updateAndWait(client, payload, folder, start, a.timeoutSeconds, out, err);
  client.send(cond::kCommandName, payload);
  out << "sent: " << folder << " from " << start
      << "; not waiting for the server's answer (see 'condctl list' or its console)\n";
  return 0;
}

std::chrono::milliseconds readWait(const Args& a) {
  return std::chrono::milliseconds(static_cast<long long>(a.readTimeout * 1000));
}

int runHistory(const Args& a, std::ostream& out) {
  checkReadWords("history", "FOLDER --from START", a.readFolder, "");
  const std::int64_t fromKey = startKey(a.fromStart);
  cond::checkFolderPath(a.readFolder);
  dim::Client client;
  history(client, a.readFolder, fromKey, a.pageLimit, readWait(a), out);
  return 0;
}

int runShow(const Args& a, std::ostream& out) {
  checkReadWords("show", "FOLDER START", a.readFolder, a.readStart);
  const std::string readStart = a.showStartOpt->count() ? a.showStart : a.readStart;
  std::int64_t atKey = readStart.empty() ? cond::kKeyMax - 1 : startKey(readStart);
  if (a.showKeyOpt->count()) atKey = rawKey(a.showKey);
  cond::checkFolderPath(a.readFolder);
  dim::Client client;
  show(client, a.readFolder, atKey, a.channel, readWait(a), out);
  return 0;
}

// The subcommands that only read the server's services.
int runLook(const Args& a, std::ostream& out) {
  dim::Client client;
  if (*a.list) {
    out << list(client);
  } else if (*a.watch && a.objects) {
    watchObjects(client, a.subtrees, out);
  } else if (*a.watch) {
    watch(client, out);
  } else if (*a.status) {
    out << status(client);
  } else if (*a.runNumber) {
    out << dim::intValue(client.read(cond::kRunNumberServiceName)) << '\n';
  }
  return 0;
}

int runSubcommand(Args& a, std::ostream& out, std::ostream& err) {
  if (*a.update) return runUpdate(a, out, err);
  if (*a.history) return runHistory(a, out);
  if (*a.show) return runShow(a, out);
  return runLook(a, out);
}

}  // namespace

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "condctl: the conditions server on the network.\n"
      "The broker comes from DIM_BROKER (host[:port], mqtt://host[:port], mqtts://host[:port]\n"
      "for TLS, or a comma-separated list of them: the first that answers) and the other DIM_*\n"
      "settings.\n"
      "history and show need only a reader's rights.\n"
      "Exit status: 0 success (update: stored or already stored), 1 error (update: refused),\n"
      "2 bad usage, 3 no server, 4 (update) no final answer in time: the update was sent and\n"
      "may still be stored."};
  Args a;
  addSubcommands(app, a);
  if (const auto status = tools::parseArguments(app, "condctl", argc, argv, out, err))
    return *status;
  if (*a.watch && !a.objects && !a.subtrees.empty()) {
    err << "condctl watch: a SUBTREE goes with --objects\n";
    return 2;
  }
  try {
    return runSubcommand(a, out, err);
  } catch (const Usage& e) {
    err << "condctl: " << e.what() << "\nRun with --help for more information.\n";
    return 2;
  } catch (const std::exception&) {
    return tools::clientFailure("condctl", err, "; is conditions_server running?");
  }
}

}  // namespace condctl
