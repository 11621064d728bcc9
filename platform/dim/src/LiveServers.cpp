// The presence records a client follows, each live until its message expiry.
#include "LiveServers.h"

#include <algorithm>

#include "Topics.h"
#include "dim/Exception.h"

namespace dim::detail {

void LiveServers::take(const std::string& server, std::string_view payload,
                       std::optional<std::chrono::seconds> expiry) {
  if (payload.empty()) {
    records_.erase(server);
    return;
  }
  try {
    // Decoded into a local first, so the map changes only once the whole record has been read; an
    // exception other than Error leaves the old record in place.
    Record r{decodePresence(std::string(payload)), std::nullopt};
    // Without an expiry the record counts until it is replaced or erased.
    if (expiry) r.until = std::chrono::steady_clock::now() + *expiry;
    records_[server] = std::move(r);
  } catch (const Error&) {
    records_.erase(server);  // not ours to read
  }
}

bool LiveServers::live(const Record& r) {
  // The bound is exclusive: a record taken at second 100 with an expiry of 30 s counts until just
  // before 130.
  return !r.until || std::chrono::steady_clock::now() < *r.until;
}

std::vector<ServerInfo> LiveServers::live() const {
  std::vector<ServerInfo> out;
  for (const auto& [name, record] : records_) {
    // An expired record is skipped here, not erased: it stays in the map until take() or clear().
    if (live(record)) out.push_back(record.info);
  }
  return out;
}

std::optional<LiveServers::Offer> LiveServers::offering(const std::string& service) const {
  // The map is sorted by name, so of two live servers "a" and "b" with the same service, "a" is
  // returned until it expires.
  for (const auto& [name, record] : records_) {
    if (!live(record)) continue;
    for (const auto& s : record.info.services) {
      if (s.name == service) return Offer{s, name};
    }
  }
  return std::nullopt;
}

bool LiveServers::takes(const std::string& command, bool request) const {
  const auto named = [&](const auto& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const auto& n) { return n.name == command; });
  };
  return std::any_of(records_.begin(), records_.end(), [&](const auto& entry) {
    const Record& r = entry.second;
    return live(r) && (request ? named(r.info.requests) : named(r.info.commands));
  });
}

}  // namespace dim::detail
