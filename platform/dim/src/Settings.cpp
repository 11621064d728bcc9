/*
 * Turns the DIM_ environment variables into a checked Settings and derives from it what a
 * connection needs: one copy per broker, the password and the printable addresses. fromEnv reads
 * the CA file's name first, has parseBrokers fill in the addresses, takes the other variables over
 * the defaults, and ends in validate, so a bad value surfaces as ConfigError before the caller
 * gets a Settings. An address list is kept in brokers, with the first entry repeated in host, port
 * and tls; perBroker unfolds it again for validate and addresses. fromEnv stores only the password
 * file's path, and password() opens that file when called.
 */
#include "dim/Settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "dim/Exception.h"
#include "hostport/HostPort.h"

namespace dim {

namespace {
// An unset variable and one set to nothing both come back as "", so callers cannot tell them
// apart.
std::string env(const Settings::Environment& environment, const char* name) {
  const char* v = environment(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Why the file cannot be read by this process ("" when it can), in words an operator acts on.
std::string unreadable(const std::string& path) {
  // Opening the file tests the access itself, so whatever the system refuses shows up here.
  // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, as later library calls may change errno.
    const int error = errno;
    std::string why = std::strerror(error);
    if (error == EACCES) {
      // A user id without a passwd entry gives null here, and the number is then shown instead of
      // a name.
      const passwd* user = ::getpwuid(::geteuid());
      why += " (it must be readable by user " +
             (user != nullptr ? std::string(user->pw_name) : std::to_string(::geteuid())) +
             ", which this process runs as)";
    }
    return why;
  }
  struct stat st {};
  // A directory opens for reading without an error, so only its file type gives it away.
  const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return directory ? "it is a directory, not a file" : "";
}

// A whole decimal number from lo to hi, or nothing.
std::optional<int> number(const std::string& text, int lo, int hi) {
  int value = 0;
  // from_chars skips no blanks and takes no '+', and it reports an empty or overflowing text
  // through ec. Comparing end with the end of the text refuses trailing characters: "30s" parses
  // as 30 but stops at the 's', so it gives nothing.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < lo || value > hi) {
    return std::nullopt;
  }
  return value;
}

// An unset or empty variable gives the fallback; a malformed one throws rather than falling back,
// so a typing error does not pass for the default.
std::chrono::seconds seconds(const Settings::Environment& environment, const char* name,
                             std::chrono::seconds fallback) {
  const std::string text = env(environment, name);
  if (text.empty()) return fallback;
  const auto value = number(text, 1, 86400);
  if (!value) {
    throw ConfigError(std::string(name) + "='" + text +
                      "' must be a whole number of seconds from 1 to 86400");
  }
  return std::chrono::seconds(*value);
}

// The default ports of the two schemes, as every MQTT client has them.
constexpr int kMqttPort = 1883, kMqttsPort = 8883;

// One address of DIM_BROKER: host[:port], mqtt://host[:port] or mqtts://host[:port]. A CA file
// asks for TLS, which mqtt:// refuses: the two together are a mistake, not a choice.
BrokerAddress parseBroker(std::string_view item, bool caFile) {
  const hostport::Schemed url = hostport::splitScheme(item);
  BrokerAddress out;
  std::string_view rest = url.rest;
  if (!url.scheme.empty()) {
    if (url.scheme != "mqtt" && url.scheme != "mqtts") {
      throw hostport::Invalid("the scheme '" + url.scheme +
                              "://' is not one of mqtt:// (plain) and mqtts:// (TLS)");
    }
    out.tls = url.scheme == "mqtts";
    if (!out.tls && caFile) {
      throw hostport::Invalid(
          "mqtt:// is a connection without TLS, but DIM_BROKER_CAFILE asks for TLS: write "
          "mqtts:// (port 8883 unless given), or unset DIM_BROKER_CAFILE");
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find('/') != std::string_view::npos) {
      throw hostport::Invalid(
          "a broker address takes no path or topic after host[:port] (the topics come from "
          "DIM_TOPIC_PREFIX)");
    }
  }
  const hostport::HostPort one = hostport::parse(rest);
  out.host = one.host;
  out.port = one.port != 0 ? one.port : out.tls ? kMqttsPort : kMqttPort;
  return out;
}

// A comma-separated list of addresses: host and port are the first, brokers all of them when
// there are several.
void parseBrokers(const std::string& list, Settings& s) {
  // A user or password before '@' must not end up in a message, a log or a process list.
  if (list.find('@') != std::string::npos) {
    throw ConfigError(
        "DIM_BROKER holds '@': it takes host[:port] only; give the user in DIM_BROKER_USERNAME "
        "and the password in a file named by DIM_BROKER_PASSWORD_FILE");
  }
  std::vector<BrokerAddress> all;
  for (const std::string_view item : hostport::splitList(list)) {
    try {
      if (item.empty()) throw hostport::Invalid("an address of the list is empty");
      all.push_back(parseBroker(item, !s.caFile.empty()));
    } catch (const hostport::Invalid& e) {
      // The address at fault is named separately only when it is not the whole list, so a single
      // address is not printed twice.
      throw ConfigError("DIM_BROKER='" + list + "'" +
                        (item == list ? "" : " (its address '" + std::string(item) + "')") + ": " +
                        e.what());
    }
  }
  // A client's one connection moves along the list with its TLS set once: all or none.
  const auto tls = [&](const BrokerAddress& b) { return b.tls || !s.caFile.empty(); };
  for (const BrokerAddress& b : all) {
    if (tls(b) != tls(all.front())) {
      throw ConfigError("DIM_BROKER='" + list +
                        "' mixes brokers with TLS (mqtts://, or any with DIM_BROKER_CAFILE) and "
                        "without: give every broker of the list the same");
    }
  }
  s.host = all.front().host;
  s.port = all.front().port;
  s.tls = all.front().tls;
  // Must come after the reads of all.front(), since the move empties the list. For a single
  // address brokers is left alone, and when it is empty perBroker takes host, port and tls as they
  // stand.
  if (all.size() > 1) s.brokers = std::move(all);
}

// Words such as "true" or "yes" throw instead of counting as off.
bool flag(const Settings::Environment& environment, const char* name) {
  const std::string text = env(environment, name);
  if (text.empty() || text == "0") return false;
  if (text == "1") return true;
  throw ConfigError(std::string(name) + "='" + text + "' must be 1 (on) or 0 (off)");
}
}  // namespace

Settings Settings::fromEnv() {
  return fromEnv([](const char* name) -> const char* { return std::getenv(name); });
}

Settings Settings::fromEnv(const Environment& environment) {
  Settings s;
  // First: DIM_BROKER's mqtt:// refuses it.
  s.caFile = env(environment, "DIM_BROKER_CAFILE");
  // Without DIM_BROKER the host and port keep their defaults, which validate still checks.
  if (const std::string broker = env(environment, "DIM_BROKER"); !broker.empty()) {
    parseBrokers(broker, s);
  }
  s.standby = flag(environment, "DIM_STANDBY");
  s.username = env(environment, "DIM_BROKER_USERNAME");
  s.passwordFile = env(environment, "DIM_BROKER_PASSWORD_FILE");
  // Read directly rather than through env, so that a prefix set to nothing replaces the default
  // and is then refused by validate, instead of being ignored.
  if (const char* prefix = environment("DIM_TOPIC_PREFIX")) s.topicPrefix = prefix;
  s.presenceExpiry = seconds(environment, "DIM_PRESENCE_EXPIRY", s.presenceExpiry);
  s.presenceRefresh = seconds(environment, "DIM_PRESENCE_REFRESH", s.presenceRefresh);
  s.validate();
  return s;
}

// Each copy differs only in host, port and tls; login, files, prefix and timings are the same for
// every broker.
std::vector<Settings> Settings::perBroker() const {
  if (brokers.empty()) return {*this};
  std::vector<Settings> out;
  for (const BrokerAddress& b : brokers) {
    Settings one = *this;
    // With its list cleared a copy stands for one broker, so calling perBroker on it returns just
    // itself.
    one.brokers.clear();
    one.host = b.host;
    one.port = b.port;
    one.tls = b.tls;
    out.push_back(std::move(one));
  }
  return out;
}

void Settings::validate() const {
  for (const Settings& one : perBroker()) {
    if (one.host.empty()) throw ConfigError("the broker host is empty; set DIM_BROKER=host[:port]");
    // parseBrokers already refuses '@' in DIM_BROKER; this covers a host that was set in another
    // way.
    if (one.host.find('@') != std::string::npos) {
      throw ConfigError("the broker host holds '@'; give the user in DIM_BROKER_USERNAME instead");
    }
    if (one.port < 1 || one.port > 65535)
      throw ConfigError("broker port " + std::to_string(one.port) + " is not in 1..65535");
  }
  // The empty test has to come first, as front() and back() need at least one character. "site/a"
  // passes, "/site" and "site/" do not.
  if (topicPrefix.empty() || topicPrefix.find_first_of("+#") != std::string::npos ||
      topicPrefix.front() == '/' || topicPrefix.back() == '/') {
    throw ConfigError("DIM_TOPIC_PREFIX='" + topicPrefix +
                      "' must be non-empty, hold no '+' or '#', and not start or end with '/'");
  }
  if (!passwordFile.empty()) {
    // Only access is tested here; whether the file has a first line shows when password() reads
    // it.
    if (const std::string why = unreadable(passwordFile); !why.empty()) {
      throw ConfigError("DIM_BROKER_PASSWORD_FILE='" + passwordFile + "' cannot be read: " + why);
    }
  }
  if (!passwordFile.empty() && username.empty()) {
    throw ConfigError("DIM_BROKER_PASSWORD_FILE is set but DIM_BROKER_USERNAME is not");
  }
  if (!caFile.empty()) {
    if (const std::string why = unreadable(caFile); !why.empty()) {
      throw ConfigError("DIM_BROKER_CAFILE='" + caFile + "' cannot be read: " + why);
    }
  }
  if (keepAliveSeconds < 5) throw ConfigError("the keep-alive must be at least 5 s");
  // Two refreshes must fit into one expiry: with an expiry of 120 s a refresh of 60 s passes and
  // 61 s fails. An expiry of 1 s, which seconds() accepts, therefore fails here for any refresh.
  if (presenceRefresh.count() < 1 || presenceRefresh * 2 > presenceExpiry) {
    throw ConfigError("the presence refresh (DIM_PRESENCE_REFRESH, " +
                      std::to_string(presenceRefresh.count()) +
                      " s) must be at least 1 s and at most half the presence expiry "
                      "(DIM_PRESENCE_EXPIRY, " +
                      std::to_string(presenceExpiry.count()) + " s)");
  }
}

// The file is read anew at each call, so a changed password is seen by the next call. Without a
// password file the result is empty.
std::string Settings::password() const {
  if (passwordFile.empty()) return {};
  std::ifstream in(passwordFile);
  std::string line;
  if (!in) {
    throw ConfigError("DIM_BROKER_PASSWORD_FILE='" + passwordFile +
                      "' cannot be read: " + unreadable(passwordFile));
  }
  // getline fails only if there is nothing to read: a file holding just a newline gives an empty
  // password, not this error.
  if (!std::getline(in, line)) {
    throw ConfigError("DIM_BROKER_PASSWORD_FILE='" + passwordFile +
                      "' is empty: its first line is the password");
  }
  // getline removes the '\n' only, so a file with CRLF line ends would otherwise add a '\r' to the
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string Settings::address() const {
  // A colon in the host means an IPv6 address, which needs brackets to set it apart from the port:
  // ::1 with port 1883 becomes [::1]:1883.
  const std::string h = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return h + ":" + std::to_string(port);
}

std::string Settings::addresses() const {
  std::string out;
  for (const Settings& one : perBroker()) out += (out.empty() ? "" : ", ") + one.address();
  return out;
}

}  // namespace dim
