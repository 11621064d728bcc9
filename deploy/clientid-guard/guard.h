// The guard plugin's state and what its parts share: the sessions and connections it follows,
// the bans and request buckets, the per-topic helpers, the wall around every callback, and the
// functions each part (the bans and floods, the sessions away, the sender property) gives the
// callbacks of clientid_guard.cpp. mosquitto calls them all on its one main thread.
#pragma once

#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace clientid_guard {

constexpr const char* kSender = "sender";
constexpr const char* kAnonymous = "anonymous";  // the user part of an anonymous client's id

// What a session that is away holds of the messages this plugin bounds.
struct Away {
  std::string user;
  std::uint64_t bytes = 0;
  std::time_t since = 0;  // its first message while away: the session went before
  bool told = false;      // the broker's log said it is full
};

// A login refused at one address after a publish over its limit.
struct Ban {
  std::time_t until = 0;
  std::time_t length = 0;  // of the last refusal: doubles while publishes over the limit go on
  bool told = false;       // the broker's log named a login refused during it
};

// A connection to close at the next tick: never from inside the callback of its own packet.
struct Kick {
  std::string id, user, address;
};

// The requests a user may still send from one address at once.
struct Bucket {
  double tokens = 0;
  std::chrono::steady_clock::time_point at;
};

// The plugin's state. mosquitto calls every plugin callback on its one main thread.
struct Guard {
  mosquitto_plugin_id_t* id = nullptr;
  std::vector<std::string> prefixes{"dim"};
  std::vector<std::string> trusted;
  std::uint64_t commandSizeLimit = 0;    // 0: none
  std::uint64_t requestSizeLimit = 0;    // 0: none
  std::uint64_t offlineSessions = 4;     // per user
  std::uint64_t offlineBytes = 2 << 20;  // per session
  std::uint64_t sessionExpiration = 86400;
  std::uint64_t banSeconds = 4;  // 0: no connection closed, no login refused
  std::uint64_t banMaxSeconds = 900;
  std::map<std::pair<std::string, std::string>, Ban> bans;  // by user and address
  std::vector<Kick> kicks;
  std::uint64_t requestRate = 100;  // a second, per user and address; 0: no limit
  std::uint64_t requestBurst = 500;
  std::map<std::pair<std::string, std::string>, Bucket> buckets;
  std::chrono::steady_clock::time_point bucketsSwept;
  // The clients whose connection this plugin let through and that have not disconnected since,
  // with their ids: any other client a message goes to is a session that is away, and a publish
  // from one is its will.
  std::unordered_map<const mosquitto*, std::string> connected;
  // Each client id's newest connection, and the one it takes over while it connects: mosquitto
  // sends the old connection's will before that connection's disconnection event.
  std::unordered_map<std::string, const mosquitto*> newest;
  std::unordered_map<const mosquitto*, const mosquitto*> takesOver;
  // The sessions away that hold messages, and how many each user has.
  std::unordered_map<const mosquitto*, Away> away;
  std::unordered_map<std::string, std::uint64_t> awayOf;
  std::unordered_set<std::string> toldFull;  // users whose sessions the log said are all taken
  std::time_t swept = 0;                     // when expired sessions were last looked for

  bool isTrusted(const char* login) const {
    for (const auto& t : trusted) {
      if (login != nullptr && t == login) return true;
    }
    return false;
  }
  //! Connected, and not being taken over by a newer connection with its id.
  bool isConnected(const mosquitto* client) const {
    const auto c = connected.find(client);
    if (c == connected.end()) return false;
    const auto n = newest.find(c->second);
    return n != newest.end() && n->second == client;
  }
  void connect(const mosquitto* client, const std::string& clientId) {
    forget(client);
    connected[client] = clientId;
    const mosquitto*& n = newest[clientId];
    if (n != nullptr && n != client) takesOver[client] = n;
    n = client;
  }
  // A connection that ends, also one whose password was refused (the one it would have taken
  // over is then the newest again).
  void disconnect(const mosquitto* client) {
    const auto c = connected.find(client);
    if (c == connected.end()) return;
    const auto n = newest.find(c->second);
    const auto t = takesOver.find(client);
    if (n != newest.end() && n->second == client) {
      if (t != takesOver.end() && connected.count(t->second) != 0 &&
          connected.at(t->second) == c->second) {
        n->second = t->second;
      } else {
        newest.erase(n);
      }
    }
    if (t != takesOver.end()) takesOver.erase(t);
    connected.erase(c);
  }
  void forget(const mosquitto* client) {
    const auto a = away.find(client);
    if (a == away.end()) return;
    if (--awayOf[a->second.user] == 0) awayOf.erase(a->second.user);
    toldFull.erase(a->second.user);
    away.erase(a);
  }
};

inline std::string userOf(const mosquitto* client) {
  const char* user = mosquitto_client_username(client);
  return user == nullptr ? kAnonymous : user;
}

inline std::string addressOf(const mosquitto* client) {
  const char* a = mosquitto_client_address(client);
  return a == nullptr ? "" : a;
}

inline bool startsWith(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
}

inline bool underPrefix(const Guard& g, std::string_view topic, const char* kind) {
  for (const auto& p : g.prefixes) {
    if (startsWith(topic, p + kind)) return true;
  }
  return false;
}

// A callback is a wall: nothing thrown may cross into the broker. A failure refuses. This is
// the plugin's own copy of the dim layer's guard (platform/dim/src/Guard.h): the plugin is a
// separate library built against mosquitto's plugin API alone, reports through the broker's
// log and answers with a mosquitto code, so it shares neither the dim library nor its stderr.
template <typename F>
int guarded(F&& f, int onFailure) {
  try {
    return f();
  } catch (const std::exception& e) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "clientid_guard: %s", e.what());
  } catch (...) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "clientid_guard: unknown error");
  }
  return onFailure;
}

// The bans and floods (bans.cpp).
//! Refuses a publish of bytes past limit on topic: its sender is shut out at its address.
void overLimit(Guard& g, const mosquitto* client, const char* topic, std::uint64_t bytes,
               std::uint64_t limit);
//! Whether a request keeps its sender within the request rate; shuts it out when not.
bool withinRate(Guard& g, const mosquitto* client);
//! Whether user is refused at the client's address for now.
bool banned(Guard& g, const mosquitto* client, const std::string& user);
//! The tick callback: closes the connections of the users shut out since the last one.
int onTick(int, void*, void* userData);

// The sessions away (away.cpp).
//! Whether a message of payloadlen bytes on topic may be queued for a session that is away.
bool keepForAway(Guard& g, const mosquitto* client, std::string_view topic,
                 std::uint64_t payloadlen);

// The properties of a message (properties.cpp).
//! Copies one property to the end of a list; false when the broker is out of memory.
bool copyProperty(const mosquitto_property* p, mosquitto_property** to);
//! About how many bytes a list of properties takes on the wire.
std::uint64_t propertyBytes(const mosquitto_property* list);
//! Whether a property is the user property "sender".
bool isSender(const mosquitto_property* p);

}  // namespace clientid_guard
