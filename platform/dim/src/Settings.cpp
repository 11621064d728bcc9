#include "dim/Settings.h"

#include <charconv>
#include <cstdlib>
#include <fstream>

#include "dim/Exception.h"

namespace dim {

namespace {
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool readable(const std::string& path) {
  return std::ifstream(path).good();
}
}  // namespace

Settings Settings::fromEnv() {
  Settings s;
  const std::string broker = env("DIM_BROKER");
  if (!broker.empty()) {
    const std::size_t colon = broker.rfind(':');
    s.host = broker.substr(0, colon);
    if (colon != std::string::npos) {
      const std::string port = broker.substr(colon + 1);
      int value = 0;
      const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
        throw ConfigError("DIM_BROKER='" + broker + "': the port must be a number from 1 to 65535");
      }
      s.port = value;
    }
    if (s.host.empty())
      throw ConfigError("DIM_BROKER='" + broker + "': the host is empty (use host[:port])");
  }
  s.username = env("DIM_BROKER_USERNAME");
  s.passwordFile = env("DIM_BROKER_PASSWORD_FILE");
  s.caFile = env("DIM_BROKER_CAFILE");
  if (const char* prefix = std::getenv("DIM_TOPIC_PREFIX")) s.topicPrefix = prefix;
  s.validate();
  return s;
}

void Settings::validate() const {
  if (host.empty()) throw ConfigError("the broker host is empty; set DIM_BROKER=host[:port]");
  if (port < 1 || port > 65535)
    throw ConfigError("broker port " + std::to_string(port) + " is not in 1..65535");
  if (topicPrefix.empty() || topicPrefix.find_first_of("+#") != std::string::npos ||
      topicPrefix.front() == '/' || topicPrefix.back() == '/') {
    throw ConfigError("DIM_TOPIC_PREFIX='" + topicPrefix +
                      "' must be non-empty, hold no '+' or '#', and not start or end with '/'");
  }
  if (!passwordFile.empty() && !readable(passwordFile)) {
    throw ConfigError("DIM_BROKER_PASSWORD_FILE='" + passwordFile + "' cannot be read");
  }
  if (!passwordFile.empty() && username.empty()) {
    throw ConfigError("DIM_BROKER_PASSWORD_FILE is set but DIM_BROKER_USERNAME is not");
  }
  if (!caFile.empty() && !readable(caFile)) {
    throw ConfigError("DIM_BROKER_CAFILE='" + caFile + "' cannot be read");
  }
  if (keepAliveSeconds < 5) throw ConfigError("the keep-alive must be at least 5 s");
}

std::string Settings::password() const {
  if (passwordFile.empty()) return {};
  std::ifstream in(passwordFile);
  std::string line;
  if (!in || !std::getline(in, line)) {
    throw ConfigError("DIM_BROKER_PASSWORD_FILE='" + passwordFile + "' cannot be read");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace dim
