// The bans and floods of the guard plugin: a publish past its size limit, or requests past the
// request rate, close the sender's connections from its address and refuse its login there for
// a while, doubling while it goes on; the next tick closes them.
#include <mosquitto.h>
#include <mosquitto_broker.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "guard.h"

namespace clientid_guard {

namespace {

// A publish over its limit: closes its sender's connections from that address and refuses the
// login there for a while. The first ban is short (a client's bug); one that follows the last
// within its length is twice as long.
void shutOut(Guard& g, const mosquitto* client, const std::string& why) {
  if (g.banSeconds == 0 || g.isTrusted(mosquitto_client_username(client))) return;
  const std::string user = userOf(client);
  const std::string address = addressOf(client);
  const std::time_t now = std::time(nullptr);
  for (auto it = g.bans.begin(); it != g.bans.end();) {
    it = now >= it->second.until + it->second.length ? g.bans.erase(it) : std::next(it);
  }
  Ban& b = g.bans[{user, address}];
  if (now < b.until) return;  // a connection made before the ban: already being closed
  const auto base = static_cast<std::time_t>(g.banSeconds);
  const auto most = static_cast<std::time_t>(std::max(g.banMaxSeconds, g.banSeconds));
  b.length = b.length != 0 && now < b.until + b.length ? std::min(2 * b.length, most) : base;
  b.until = now + b.length;
  b.told = false;
  mosquitto_log_printf(MOSQ_LOG_NOTICE,
                       "clientid_guard: '%s' of user '%s' at %s %s: its connections from %s "
                       "are closed and user '%s' is refused there for %lld s",
                       mosquitto_client_id(client), user.c_str(), address.c_str(), why.c_str(),
                       address.c_str(), user.c_str(), static_cast<long long>(b.length));
  for (const auto& [c, id] : g.connected) {
    if (userOf(c) == user && addressOf(c) == address) g.kicks.push_back({id, user, address});
  }
}

}  // namespace

void overLimit(Guard& g, const mosquitto* client, const char* topic, std::uint64_t bytes,
               std::uint64_t limit) {
  shutOut(g, client,
          "published " + std::to_string(bytes) + " bytes on '" + topic + "', past the limit of " +
              std::to_string(limit));
}

// Whether a user's requests from one address keep within plugin_opt_request_rate a second
// and plugin_opt_request_burst at once: past that they are a flood, which keeps the broker from
// the commands as surely as large packets do.
bool withinRate(Guard& g, const mosquitto* client) {
  if (g.requestRate == 0 || g.isTrusted(mosquitto_client_username(client))) return true;
  const auto now = std::chrono::steady_clock::now();
  const auto burst = static_cast<double>(std::max(g.requestBurst, std::uint64_t{1}));
  auto refill = [&](Bucket& b) {
    b.tokens = std::min(burst, b.tokens + static_cast<double>(g.requestRate) *
                                              std::chrono::duration<double>(now - b.at).count());
    b.at = now;
  };
  if (now - g.bucketsSwept > std::chrono::minutes(1)) {
    g.bucketsSwept = now;
    for (auto it = g.buckets.begin(); it != g.buckets.end();) {
      refill(it->second);
      it = it->second.tokens >= burst ? g.buckets.erase(it) : std::next(it);
    }
  }
  auto [b, made] = g.buckets.try_emplace({userOf(client), addressOf(client)}, Bucket{burst, now});
  if (!made) refill(b->second);
  if (b->second.tokens >= 1) {
    b->second.tokens -= 1;
    return true;
  }
  shutOut(g, client,
          "sent more than " + std::to_string(g.requestBurst) + " requests at once or " +
              std::to_string(g.requestRate) + " a second");
  b->second.tokens = burst;  // afresh after the refusal
  return false;
}

// Whether a login is refused at its address for now; the broker's log says so once per ban.
bool banned(Guard& g, const mosquitto* client, const std::string& user) {
  const auto b = g.bans.find({user, addressOf(client)});
  const std::time_t now = std::time(nullptr);
  if (b == g.bans.end() || now >= b->second.until) return false;
  if (!b->second.told) {
    b->second.told = true;
    mosquitto_log_printf(MOSQ_LOG_NOTICE,
                         "clientid_guard: refused user '%s' at %s for %lld s more: it published "
                         "past a limit",
                         user.c_str(), b->first.second.c_str(),
                         static_cast<long long>(b->second.until - now));
  }
  return true;
}

// Closes the connections of the users refused since the last tick, unless the id went to
// another address or user meanwhile. Their wills stay unsent.
int onTick(int, void*, void* userData) {
  return guarded(
      [&] {
        auto* guard = static_cast<Guard*>(userData);
        std::vector<Kick> kicks;
        kicks.swap(guard->kicks);
        for (const Kick& k : kicks) {
          const auto n = guard->newest.find(k.id);
          if (n == guard->newest.end() || userOf(n->second) != k.user ||
              addressOf(n->second) != k.address) {
            continue;
          }
          mosquitto_kick_client_by_clientid(k.id.c_str(), false);
        }
        return MOSQ_ERR_SUCCESS;
      },
      MOSQ_ERR_SUCCESS);
}

}  // namespace clientid_guard
