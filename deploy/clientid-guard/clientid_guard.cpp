// A mosquitto plugin that binds every session and every per-user topic to its login:
// - a client id must begin with the login's user name and '/' ("writer/...", and
//   "conditions_server/..." for every link of the server): mosquitto hands a session to whoever
//   connects with its client id, so without this any reader could take a writer's or the
//   server's session over, and the commands queued in it;
// - "<prefix>/clients/<user>/..." and "<prefix>/replies/<user>/..." may be read (and the former
//   written) by that user only, which the dynamic-security plugin cannot say ("own user name"),
//   and by the trusted users (a bridge carrying other brokers' answers);
// - every message on "<prefix>/commands/..." and "<prefix>/rpc/..." carries the user property
//   "sender" with the sender's login, replacing any the client set, so the server knows whom
//   to answer. Messages from a trusted user (a bridge forwarding other brokers' clients) keep
//   the sender they came with. A last will on those topics is refused when it would go out:
//   mosquitto 2.0.11 shows a plugin neither the will at CONNECT nor its properties when it is
//   published, so its sender cannot be set, and a will is only ever a reader's forgery there;
// - a publish on "<prefix>/commands/..." larger than plugin_opt_command_size_limit bytes, or on
//   "<prefix>/rpc/..." larger than plugin_opt_request_size_limit (payload and properties), is
//   refused to its sender: the broker's own message_size_limit must let the server's largest
//   answers (a whole payload text in base64) through, which is more than a command may hold.
//   The broker reads such a packet whole before anyone sees it, so its sender's connections
//   from that address are then closed and its login refused there for plugin_opt_ban_seconds,
//   doubling (up to plugin_opt_ban_max_seconds) while it goes on: a flood costs the broker one
//   packet per connection and ban, not its time. Other users, and the same user at other
//   addresses (readers share a login), are never refused for it. Requests past
//   plugin_opt_request_rate a second (plugin_opt_request_burst at once) from one user and
//   address are such a flood too;
// - a session that is not connected holds at most plugin_opt_offline_bytes of messages under
//   the prefixes (the commands queued for a server excepted), and at most
//   plugin_opt_offline_sessions of a user's sessions hold any while they are away: the rest are
//   dropped for that session, as mosquitto drops what is past max_queued_bytes. Trusted users
//   are excepted. mosquitto 2.0.11 does not show a plugin a session's expiry, so the bound is
//   where an offline session costs memory: what is queued in it. A session's slot is freed when
//   it comes back, and plugin_opt_session_expiration seconds after it went (its lifetime at
//   most: persistent_client_expiration).
// It never accepts a login itself: the next authentication plugin (dynamic security) still
// checks the password, and decides everything this plugin does not refuse.
//   plugin /usr/lib/conditions-server/mosquitto_clientid_guard.so
//   plugin_opt_topic_prefixes dim
//   plugin_opt_trusted_users conditions-bridge
//   plugin_opt_command_size_limit 16777732
//   plugin_opt_request_size_limit 12288
//   plugin_opt_ban_seconds 4
//   plugin_opt_ban_max_seconds 900
//   plugin_opt_request_rate 100
//   plugin_opt_request_burst 500
//   plugin_opt_offline_sessions 4
//   plugin_opt_offline_bytes 2097152
//   plugin_opt_session_expiration 86400
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
#include <mqtt_protocol.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "guard.h"

using namespace clientid_guard;

namespace {

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text == nullptr ? "" : text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

int onBasicAuth(int, void* eventData, void* userData) {
  return guarded(
      [&] {
        auto* guard = static_cast<Guard*>(userData);
        const auto* ed = static_cast<const mosquitto_evt_basic_auth*>(eventData);
        const char* id = mosquitto_client_id(ed->client);
        const std::string clientId = id == nullptr ? "" : id;
        const std::string user = ed->username == nullptr ? kAnonymous : ed->username;
        // A name with a topic separator or wildcard would make one user's topics another's.
        if (user.find_first_of("/+#") != std::string::npos) {
          mosquitto_log_printf(MOSQ_LOG_NOTICE,
                               "clientid_guard: refused user name '%s': it holds '/', '+' or '#'",
                               user.c_str());
          return MOSQ_ERR_AUTH;
        }
        if (!guard->isTrusted(ed->username) && banned(*guard, ed->client, user)) {
          return MOSQ_ERR_AUTH;
        }
        if (clientId.size() > user.size() + 1 && startsWith(clientId, user + "/")) {
          // Connected until its disconnection, which comes also when the password is refused.
          // A client at the address of a session gone for good takes its place.
          guard->connect(ed->client, clientId);
          return MOSQ_ERR_PLUGIN_DEFER;  // the password is still checked after this
        }
        mosquitto_log_printf(MOSQ_LOG_NOTICE,
                             "clientid_guard: refused client id '%s' to user '%s' (ids begin "
                             "with the user name and '/')",
                             clientId.c_str(), user.c_str());
        return MOSQ_ERR_AUTH;
      },
      MOSQ_ERR_AUTH);
}

// The user level of a per-user topic ("<prefix>/clients/<user>/..."), with its kind; nothing
// for other topics.
struct UserTopic {
  bool replies = false;
  std::string_view user;
};
bool userTopic(const Guard& g, std::string_view topic, UserTopic& out) {
  for (const auto& p : g.prefixes) {
    for (const char* kind : {"/clients/", "/replies/"}) {
      const std::string head = p + kind;
      if (!startsWith(topic, head)) continue;
      std::string_view rest = topic.substr(head.size());
      out.replies = std::strcmp(kind, "/replies/") == 0;
      out.user = rest.substr(0, rest.find('/'));
      return true;
    }
  }
  return false;
}

int onAclCheck(int, void* eventData, void* userData) {
  return guarded(
      [&] {
        auto* guard = static_cast<Guard*>(userData);
        const auto* ed = static_cast<const mosquitto_evt_acl_check*>(eventData);
        if (ed->topic == nullptr) return MOSQ_ERR_PLUGIN_DEFER;
        const std::string_view topic = ed->topic;
        const bool trusted = guard->isTrusted(mosquitto_client_username(ed->client));
        const bool connected = guard->isConnected(ed->client);
        const bool commands = underPrefix(*guard, topic, "/commands/");
        const bool rpc = underPrefix(*guard, topic, "/rpc/");
        if (ed->access == MOSQ_ACL_WRITE) {
          if (commands && guard->commandSizeLimit != 0 &&
              ed->payloadlen > guard->commandSizeLimit) {
            overLimit(*guard, ed->client, ed->topic, ed->payloadlen, guard->commandSizeLimit);
            return MOSQ_ERR_ACL_DENIED;
          }
          if (rpc && guard->requestSizeLimit != 0 && ed->payloadlen > guard->requestSizeLimit) {
            overLimit(*guard, ed->client, ed->topic, ed->payloadlen, guard->requestSizeLimit);
            return MOSQ_ERR_ACL_DENIED;
          }
          if (rpc && connected && !withinRate(*guard, ed->client)) return MOSQ_ERR_ACL_DENIED;
          // A publish by a client whose disconnection came, or that a new connection with its
          // id takes over, is its last will.
          if ((commands || rpc) && !connected && !trusted) {
            mosquitto_log_printf(MOSQ_LOG_NOTICE,
                                 "clientid_guard: refused the will of '%s' on '%s': a will "
                                 "cannot carry its sender",
                                 mosquitto_client_id(ed->client), ed->topic);
            return MOSQ_ERR_ACL_DENIED;
          }
        }
        UserTopic t;
        if (userTopic(*guard, topic, t)) {
          const bool own = t.user == userOf(ed->client);
          switch (ed->access) {
            case MOSQ_ACL_READ:
            case MOSQ_ACL_SUBSCRIBE:
              if (!own && !trusted) return MOSQ_ERR_ACL_DENIED;
              break;
            case MOSQ_ACL_WRITE:
              // Replies are written by the server to others; the roles say who may.
              if (!own && !t.replies) return MOSQ_ERR_ACL_DENIED;
              break;
            default:
              break;
          }
        }
        // A message for a session that is away, except the commands queued for a server. One
        // at QoS 0 is never queued for it (mosquitto's queue_qos0_messages false).
        if (ed->access == MOSQ_ACL_READ && !connected && !trusted && !commands && ed->qos > 0 &&
            underPrefix(*guard, topic, "/") &&
            !keepForAway(*guard, ed->client, topic, ed->payloadlen)) {
          return MOSQ_ERR_ACL_DENIED;
        }
        return MOSQ_ERR_PLUGIN_DEFER;
      },
      MOSQ_ERR_ACL_DENIED);
}

// A client's disconnection, or a session away that ends: taken over by a new connection with
// its id, or resumed.
int onDisconnect(int, void* eventData, void* userData) {
  return guarded(
      [&] {
        auto* guard = static_cast<Guard*>(userData);
        const auto* ed = static_cast<const mosquitto_evt_disconnect*>(eventData);
        guard->forget(ed->client);
        guard->disconnect(ed->client);
        return MOSQ_ERR_SUCCESS;
      },
      MOSQ_ERR_SUCCESS);
}

int onMessage(int, void* eventData, void* userData) {
  return guarded(
      [&] {
        auto* guard = static_cast<Guard*>(userData);
        auto* ed = static_cast<mosquitto_evt_message*>(eventData);
        if (ed->topic == nullptr) return MOSQ_ERR_SUCCESS;
        const bool named =
            underPrefix(*guard, ed->topic, "/commands/") || underPrefix(*guard, ed->topic, "/rpc/");
        if (!named) return MOSQ_ERR_SUCCESS;
        // A request's headers count too: the user properties alone could carry megabytes.
        if (guard->requestSizeLimit != 0 && underPrefix(*guard, ed->topic, "/rpc/")) {
          const std::uint64_t bytes = ed->payloadlen + propertyBytes(ed->properties);
          if (bytes > guard->requestSizeLimit) {
            overLimit(*guard, ed->client, ed->topic, bytes, guard->requestSizeLimit);
            return MOSQ_ERR_ACL_DENIED;
          }
        }
        const char* login = mosquitto_client_username(ed->client);
        if (guard->isTrusted(login)) return MOSQ_ERR_SUCCESS;
        mosquitto_property* kept = nullptr;
        for (const mosquitto_property* p = ed->properties; p != nullptr;
             p = mosquitto_property_next(p)) {
          if (isSender(p)) continue;
          if (!copyProperty(p, &kept)) {
            mosquitto_property_free_all(&kept);
            return MOSQ_ERR_NOMEM;
          }
        }
        if (login != nullptr &&
            mosquitto_property_add_string_pair(&kept, MQTT_PROP_USER_PROPERTY, kSender, login) !=
                MOSQ_ERR_SUCCESS) {
          mosquitto_property_free_all(&kept);
          return MOSQ_ERR_NOMEM;
        }
        mosquitto_property_free_all(&ed->properties);
        ed->properties = kept;
        return MOSQ_ERR_SUCCESS;
      },
      MOSQ_ERR_UNKNOWN);
}

// Takes the plugin's callbacks off the broker; unregistering one never registered is harmless.
void unregister(mosquitto_plugin_id_t* id) {
  mosquitto_callback_unregister(id, MOSQ_EVT_BASIC_AUTH, onBasicAuth, nullptr);
  mosquitto_callback_unregister(id, MOSQ_EVT_ACL_CHECK, onAclCheck, nullptr);
  mosquitto_callback_unregister(id, MOSQ_EVT_MESSAGE, onMessage, nullptr);
  mosquitto_callback_unregister(id, MOSQ_EVT_DISCONNECT, onDisconnect, nullptr);
  mosquitto_callback_unregister(id, MOSQ_EVT_TICK, onTick, nullptr);
}

}  // namespace

extern "C" {

int mosquitto_plugin_version(int count, const int* versions) {
  for (int i = 0; i < count; ++i) {
    if (versions[i] == 5) return 5;
  }
  return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t* id, void** userData, mosquitto_opt* options,
                          int count) {
  // The Guard's own members allocate: everything here is inside the wall, and a failure leaves
  // nothing registered (the broker then refuses to start with this plugin).
  return guarded(
      [&]() -> int {
        auto guard = std::make_unique<Guard>();
        for (int i = 0; i < count; ++i) {
          if (std::strcmp(options[i].key, "topic_prefixes") == 0) {
            guard->prefixes = words(options[i].value);
          } else if (std::strcmp(options[i].key, "trusted_users") == 0) {
            guard->trusted = words(options[i].value);
          } else if (std::strcmp(options[i].key, "command_size_limit") == 0 ||
                     std::strcmp(options[i].key, "request_size_limit") == 0 ||
                     std::strcmp(options[i].key, "offline_sessions") == 0 ||
                     std::strcmp(options[i].key, "offline_bytes") == 0 ||
                     std::strcmp(options[i].key, "session_expiration") == 0 ||
                     std::strcmp(options[i].key, "ban_seconds") == 0 ||
                     std::strcmp(options[i].key, "ban_max_seconds") == 0 ||
                     std::strcmp(options[i].key, "request_rate") == 0 ||
                     std::strcmp(options[i].key, "request_burst") == 0) {
            const std::string key = options[i].key;
            std::uint64_t& to = key == "command_size_limit"   ? guard->commandSizeLimit
                                : key == "request_size_limit" ? guard->requestSizeLimit
                                : key == "offline_sessions"   ? guard->offlineSessions
                                : key == "offline_bytes"      ? guard->offlineBytes
                                : key == "ban_seconds"        ? guard->banSeconds
                                : key == "ban_max_seconds"    ? guard->banMaxSeconds
                                : key == "request_rate"       ? guard->requestRate
                                : key == "request_burst"      ? guard->requestBurst
                                                              : guard->sessionExpiration;
            char* end = nullptr;
            to = std::strtoull(options[i].value, &end, 10);
            if (end == options[i].value || *end != '\0' || options[i].value[0] == '-') {
              mosquitto_log_printf(MOSQ_LOG_ERR,
                                   "clientid_guard: plugin_opt_%s '%s' is not a whole number",
                                   options[i].key, options[i].value);
              return MOSQ_ERR_INVAL;
            }
          } else if (std::strcmp(options[i].key, "reserved_prefixes") == 0 ||
                     std::strcmp(options[i].key, "allowed_users") == 0) {
            mosquitto_log_printf(MOSQ_LOG_WARNING,
                                 "clientid_guard: plugin_opt_%s is no longer used: every client "
                                 "id now begins with its user name",
                                 options[i].key);
          }
        }
        if (guard->prefixes.empty()) {
          mosquitto_log_printf(MOSQ_LOG_ERR, "clientid_guard: plugin_opt_topic_prefixes is empty");
          return MOSQ_ERR_INVAL;
        }
        guard->id = id;
        for (const auto event : {MOSQ_EVT_BASIC_AUTH, MOSQ_EVT_ACL_CHECK, MOSQ_EVT_MESSAGE,
                                 MOSQ_EVT_DISCONNECT, MOSQ_EVT_TICK}) {
          const auto callback = event == MOSQ_EVT_BASIC_AUTH   ? onBasicAuth
                                : event == MOSQ_EVT_ACL_CHECK  ? onAclCheck
                                : event == MOSQ_EVT_MESSAGE    ? onMessage
                                : event == MOSQ_EVT_DISCONNECT ? onDisconnect
                                                               : onTick;
          if (const int r = mosquitto_callback_register(id, event, callback, nullptr, guard.get());
              r != MOSQ_ERR_SUCCESS) {
            unregister(id);
            return r;
          }
        }
        *userData = guard.release();
        return MOSQ_ERR_SUCCESS;
      },
      MOSQ_ERR_NOMEM);
}

int mosquitto_plugin_cleanup(void* userData, mosquitto_opt*, int) {
  return guarded(
      [&] {
        std::unique_ptr<Guard> guard(static_cast<Guard*>(userData));
        if (guard) unregister(guard->id);
        return MOSQ_ERR_SUCCESS;
      },
      MOSQ_ERR_UNKNOWN);
}

}  // extern "C"
