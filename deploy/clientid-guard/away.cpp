// The sessions away of the guard plugin: what a session that is not connected may hold of the
// messages under the prefixes, and how many of a user's sessions may hold any.
#include <mosquitto.h>
#include <mosquitto_broker.h>

#include <cstdint>
#include <ctime>
#include <iterator>
#include <string>
#include <string_view>

#include "guard.h"

namespace clientid_guard {

namespace {

// Each queued message costs the broker its bookkeeping too.
constexpr std::uint64_t kQueuedOverhead = 256;

}  // namespace

// Whether a message may be queued for a session that is away: within its user's sessions and
// its own bytes. Says so in the broker's log once per session, and once per user.
bool keepForAway(Guard& g, const mosquitto* client, std::string_view topic,
                 std::uint64_t payloadlen) {
  const std::string user = userOf(client);
  auto a = g.away.find(client);
  if (a == g.away.end()) {
    const std::time_t now = std::time(nullptr);
    auto held = [&] {
      const auto n = g.awayOf.find(user);
      return n == g.awayOf.end() ? 0 : n->second;
    };
    // Sessions that expired without coming back give their places up.
    if (now - g.swept > 60 || (g.offlineSessions != 0 && held() >= g.offlineSessions)) {
      g.swept = now;
      for (auto it = g.away.begin(); it != g.away.end();) {
        const auto next = std::next(it);
        if (now - it->second.since > static_cast<std::time_t>(g.sessionExpiration)) {
          g.forget(it->first);
        }
        it = next;
      }
    }
    if (g.offlineSessions != 0 && held() >= g.offlineSessions) {
      if (g.toldFull.insert(user).second) {
        mosquitto_log_printf(MOSQ_LOG_NOTICE,
                             "clientid_guard: %llu sessions of user '%s' already hold messages "
                             "while away (plugin_opt_offline_sessions): nothing is kept for its "
                             "other sessions while they are away, such as '%s'",
                             static_cast<unsigned long long>(g.offlineSessions), user.c_str(),
                             mosquitto_client_id(client));
      }
      return false;
    }
    a = g.away.emplace(client, Away{user, 0, now, false}).first;
    ++g.awayOf[user];
  }
  const std::uint64_t cost = payloadlen + topic.size() + kQueuedOverhead;
  if (g.offlineBytes != 0 && a->second.bytes + cost > g.offlineBytes) {
    if (!a->second.told) {
      a->second.told = true;
      mosquitto_log_printf(MOSQ_LOG_NOTICE,
                           "clientid_guard: session '%s' is away and holds %llu bytes: messages "
                           "past %llu bytes (plugin_opt_offline_bytes) are not kept for it",
                           mosquitto_client_id(client),
                           static_cast<unsigned long long>(a->second.bytes),
                           static_cast<unsigned long long>(g.offlineBytes));
    }
    return false;
  }
  a->second.bytes += cost;
  return true;
}

}  // namespace clientid_guard
