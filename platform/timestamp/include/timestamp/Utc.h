// The time stamps the system writes: database rows, the server's presence record, tool output.
// One rule everywhere (UTC, ISO 8601, a final 'Z'), so that stamps written in different places
// compare as text; database rows carry microseconds, what people read stops at the second.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace timestamp {

enum class Precision { Seconds, Microseconds };

//! The current time, UTC: "2026-01-31T12:00:00Z", or "2026-01-31T12:00:00.000000Z".
inline std::string utcNow(Precision precision = Precision::Seconds) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (precision == Precision::Microseconds) {
    n += std::snprintf(buf + n, sizeof buf - static_cast<std::size_t>(n), ".%06lld",
                       static_cast<long long>(micros));
  }
  return std::string(buf, static_cast<std::size_t>(n)) + "Z";
}

}  // namespace timestamp
