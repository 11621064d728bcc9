// Every variable the server reads, and what it says of a bad value: the one place where the
// environment is read, in the order the settings are checked.
#include "ServerConfig.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "conditions/Escape.h"
#include "cool/IDatabase.h"
#include "dim/DimServer.h"

namespace {

// The most a setting of CONDITIONS_OBJECT_MAX_BYTES may say: MQTT's largest packet less room
// for its headers (the broker's own limit is applied as the server runs).
constexpr std::size_t kMostObjectBytes = 268435455 - 4096;
// The most reads served at once.
constexpr std::size_t kMostReadConnections = 64;

// A variable that is set and not empty, or null.
const char* given(const ServerConfig::Environment& environment, const char* name) {
  const char* value = environment(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A whole decimal number from 1 to most, digits only, or nothing.
std::optional<std::size_t> wholeNumber(std::string_view text, std::size_t most) {
  std::size_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || n > most) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n == 0 || n > most) return std::nullopt;
  return n;
}

std::size_t batchLimitOf(const char* text) {
  if (text == nullptr) return 1;
  // The command link takes only what is already waiting: the most it may take is the best bound.
  if (std::string_view(text) == "auto") return DimCommand::kMostBatched;
  if (const auto n = wholeNumber(text, DimCommand::kMostBatched)) return *n;
  throw std::invalid_argument(
      "CONDITIONS_BATCH='" + cond::escaped(text) + "' is not a whole number from 1 to " +
      std::to_string(DimCommand::kMostBatched) +
      " or auto (the most commands stored in one commit; auto: whatever is waiting, up to " +
      std::to_string(DimCommand::kMostBatched) + "; 1, the default, stores them one by one)");
}

std::size_t readConnectionsOf(const char* text) {
  if (text == nullptr) return 4;
  if (const auto n = wholeNumber(text, kMostReadConnections)) return *n;
  throw std::invalid_argument("CONDITIONS_READ_CONNECTIONS='" + cond::escaped(text) +
                              "' is not a whole number from 1 to " +
                              std::to_string(kMostReadConnections) +
                              " (the reads served at once, each over a connection of its own)");
}

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(" \t") - first + 1));
}

// One folder path of CONDITIONS_OBJECTS (scope, the whole value, for the message), without a
// trailing '/'.
std::string subtree(std::string path, const char* scope) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  try {
    cool::validatePath(path);
  } catch (const std::exception& e) {
    throw std::invalid_argument("CONDITIONS_OBJECTS='" + cond::escaped(scope) + "': '" +
                                cond::escaped(path) + "' is not a folder path (" + e.what() +
                                "); give all, none, or folder paths separated by commas");
  }
  return path;
}

// CONDITIONS_OBJECTS: all, none, or folder paths separated by commas.
void objectScope(const char* scope, ObjectSettings& s) {
  if (scope == nullptr) return;
  const std::string text = trimmed(scope);
  if (text == "all") return;
  if (text == "none") {
    s.enabled = false;
    return;
  }
  for (std::string_view rest = text; !rest.empty();) {
    const auto comma = rest.find(',');
    s.subtrees.push_back(subtree(trimmed(rest.substr(0, comma)), scope));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (s.subtrees.empty()) {
    throw std::invalid_argument("CONDITIONS_OBJECTS='" + cond::escaped(scope) +
                                "' names no folder; give all, none, or folder paths "
                                "separated by commas");
  }
}

std::size_t objectMaxBytes(const char* most, std::size_t fallback) {
  if (most == nullptr) return fallback;
  if (const auto n = wholeNumber(most, kMostObjectBytes)) return *n;
  throw std::invalid_argument("CONDITIONS_OBJECT_MAX_BYTES='" + cond::escaped(most) +
                              "' is not a whole number from 1 to " +
                              std::to_string(kMostObjectBytes) +
                              " (the most bytes of a text an object topic carries; "
                              "1048576 by default)");
}

ObjectSettings objectSettings(const ServerConfig::Environment& environment) {
  ObjectSettings s;
  objectScope(given(environment, "CONDITIONS_OBJECTS"), s);
  s.maxBytes = objectMaxBytes(given(environment, "CONDITIONS_OBJECT_MAX_BYTES"), s.maxBytes);
  return s;
}

std::chrono::seconds startWaitOf(const char* value) {
  if (value == nullptr) return std::chrono::seconds(0);
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(value, &end, 10);
  if (*end != '\0' || errno != 0 || n < 0 || n > 86400) {
    throw std::invalid_argument("CONDITIONS_START_WAIT='" + cond::escaped(value) +
                                "' is not a number of seconds from 0 to 86400");
  }
  return std::chrono::seconds(n);
}

RebuildConsole rebuildConsoleOf(const char* value) {
  if (value == nullptr || std::string_view(value) == "full") return RebuildConsole::full;
  if (std::string_view(value) == "summary") return RebuildConsole::summary;
  throw std::invalid_argument("CONDITIONS_REBUILD_CONSOLE='" + cond::escaped(value) +
                              "' is neither full nor summary");
}

// A watchdog is this process's unless WATCHDOG_PID names another; a bad number is no watchdog.
cond::NotifySettings notifySettings(const ServerConfig::Environment& environment) {
  cond::NotifySettings s;
  if (const char* name = environment("NOTIFY_SOCKET")) s.socket = name;
  const char* usec = environment("WATCHDOG_USEC");
  const char* pid = environment("WATCHDOG_PID");
  if (usec != nullptr &&
      (pid == nullptr || *pid == '\0' || std::atol(pid) == static_cast<long>(getpid()))) {
    const long long n = std::atoll(usec);
    if (n > 0) s.watchdog = std::chrono::microseconds(n);
  }
  return s;
}

}  // namespace

ServerConfig ServerConfig::fromEnv() {
  return fromEnv([](const char* name) -> const char* { return std::getenv(name); });
}

ServerConfig ServerConfig::fromEnv(const Environment& environment) {
  ServerConfig c;
  // The broker's settings first (a password file that cannot be read, say): they are refused
  // before the database is listed, which may take minutes on a large one.
  c.network = dim::Settings::fromEnv(environment);
  c.batchLimit = batchLimitOf(given(environment, "CONDITIONS_BATCH"));
  c.readConnections = readConnectionsOf(given(environment, "CONDITIONS_READ_CONNECTIONS"));
  c.objects = objectSettings(environment);
  c.database = cool::Settings::fromEnv(environment);
  c.startWait = startWaitOf(given(environment, "CONDITIONS_START_WAIT"));
  c.rebuildConsole = rebuildConsoleOf(given(environment, "CONDITIONS_REBUILD_CONSOLE"));
  if (const char* path = given(environment, "CONDITIONS_METRICS_FILE")) c.metricsFile = path;
  c.notify = notifySettings(environment);
#ifdef CONDITIONS_FAULT_TESTS
  // Only in a build for the fault tests: a package's server never kills itself, and always
  // holds its lease.
  if (const char* at = environment("CONDITIONS_TEST_KILL_AT")) c.killAt = at;
  if (const char* off = environment("CONDITIONS_TEST_NO_LEASE")) {
    c.withoutLease = std::string(off) == "1";
  }
#endif
  return c;
}
