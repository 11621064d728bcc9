/*
 * Builds the settings from defaults that environment variables may override, reading them through
 * a replaceable lookup function and refusing a malformed value instead of ignoring it.
 */
#include "cool/Settings.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "Path.h"
#include "cool/Exception.h"

namespace cool {

namespace {
// A number of milliseconds from the environment, or fallback when the variable is not set.
std::chrono::milliseconds millis(const Settings::Environment& environment, const char* name,
                                 std::chrono::milliseconds fallback, long max) {
  const char* env = environment(name);
  if (env == nullptr) return fallback;
  // A variable set to an empty text is not unset: it gets past the null check and is refused
  // below.
  const std::string text = env;
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be the number: "250" passes, while "250ms" stops from_chars before the end
  // and " 250" fails at once.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < 0 || v > max) {
    throw InvalidSetting(std::string(name) + "='" + detail::printable(text) +
                         "' is not a number of milliseconds from 0 to " + std::to_string(max));
  }
  return std::chrono::milliseconds(v);
}
}  // namespace

Settings Settings::fromEnv() {
  return fromEnv([](const char* name) -> const char* { return std::getenv(name); });
}

Settings Settings::fromEnv(const Environment& environment) {
  Settings s;
  // Each default is passed as its own fallback, so an unset variable changes nothing; the limit is
  // one hour.
  s.busyTimeout = millis(environment, "COOL_BUSY_TIMEOUT_MS", s.busyTimeout, 3600000);
  s.snapshotIdle = millis(environment, "COOL_SNAPSHOT_IDLE_MS", s.snapshotIdle, 3600000);
  s.follow = millis(environment, "COOL_FOLLOW_MS", s.follow, 3600000);
  return s;
}

}  // namespace cool
