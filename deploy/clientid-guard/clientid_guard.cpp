// A mosquitto plugin that binds every session and every per-user topic to its login:
// - a client id must begin with the login's user name and '/' ("writer/...", and
//   "conditions_server/..." for every link of the server): mosquitto hands a session to whoever
//   connects with its client id, so without this any reader could take a writer's or the
//   server's session over, and the commands queued in it;
// - "<prefix>/clients/<user>/..." and "<prefix>/replies/<user>/..." may be read (and the former
//   written) by that user only, which the dynamic-security plugin cannot say ("own user name");
// - every message on "<prefix>/commands/..." and "<prefix>/rpc/..." carries the user property
//   "sender" with the sender's login, replacing any the client set, so the server knows whom
//   to answer. Messages from a trusted user (a bridge forwarding other brokers' clients) keep
//   the sender they came with;
// - a publish on "<prefix>/commands/..." larger than plugin_opt_command_size_limit bytes is
//   refused to its sender: the broker's own message_size_limit must let the server's largest
//   answers (a whole payload text in base64) through, which is more than a command may hold.
// It never accepts a login itself: the next authentication plugin (dynamic security) still
// checks the password, and decides everything this plugin does not refuse.
//   plugin /usr/lib/conditions-server/mosquitto_clientid_guard.so
//   plugin_opt_topic_prefixes dim
//   plugin_opt_trusted_users conditions-bridge
//   plugin_opt_command_size_limit 16777732
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
#include <mqtt_protocol.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kSender = "sender";
constexpr const char* kAnonymous = "anonymous";  // the user part of an anonymous client's id

struct Guard {
  mosquitto_plugin_id_t* id = nullptr;
  std::vector<std::string> prefixes{"dim"};
  std::vector<std::string> trusted;
  std::uint64_t commandSizeLimit = 0;  // 0: none
};

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text == nullptr ? "" : text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool startsWith(std::string_view text, std::string_view head) {
  return text.substr(0, head.size()) == head;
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

std::string userOf(mosquitto* client) {
  const char* user = mosquitto_client_username(client);
  return user == nullptr ? kAnonymous : user;
}

int onBasicAuth(int, void* eventData, void*) {
  return guarded(
      [&] {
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
        if (clientId.size() > user.size() + 1 && startsWith(clientId, user + "/")) {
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
        const auto* guard = static_cast<const Guard*>(userData);
        const auto* ed = static_cast<const mosquitto_evt_acl_check*>(eventData);
        if (ed->topic != nullptr && ed->access == MOSQ_ACL_WRITE && guard->commandSizeLimit != 0 &&
            ed->payloadlen > guard->commandSizeLimit) {
          for (const auto& p : guard->prefixes) {
            if (startsWith(ed->topic, p + "/commands/")) return MOSQ_ERR_ACL_DENIED;
          }
        }
        UserTopic t;
        if (ed->topic == nullptr || !userTopic(*guard, ed->topic, t)) return MOSQ_ERR_PLUGIN_DEFER;
        const bool own = t.user == userOf(ed->client);
        switch (ed->access) {
          case MOSQ_ACL_READ:
          case MOSQ_ACL_SUBSCRIBE:
            return own ? MOSQ_ERR_PLUGIN_DEFER : MOSQ_ERR_ACL_DENIED;
          case MOSQ_ACL_WRITE:
            // Replies are written by the server to others; the roles say who may.
            return own || t.replies ? MOSQ_ERR_PLUGIN_DEFER : MOSQ_ERR_ACL_DENIED;
          default:
            return MOSQ_ERR_PLUGIN_DEFER;
        }
      },
      MOSQ_ERR_ACL_DENIED);
}

// Copies one property of any kind to the end of a list.
bool copyProperty(const mosquitto_property* p, mosquitto_property** to) {
  const int id = mosquitto_property_identifier(p);
  switch (id) {
    case MQTT_PROP_PAYLOAD_FORMAT_INDICATOR: {
      std::uint8_t v = 0;
      mosquitto_property_read_byte(p, id, &v, false);
      return mosquitto_property_add_byte(to, id, v) == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_MESSAGE_EXPIRY_INTERVAL: {
      std::uint32_t v = 0;
      mosquitto_property_read_int32(p, id, &v, false);
      return mosquitto_property_add_int32(to, id, v) == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_TOPIC_ALIAS: {
      std::uint16_t v = 0;
      mosquitto_property_read_int16(p, id, &v, false);
      return mosquitto_property_add_int16(to, id, v) == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_SUBSCRIPTION_IDENTIFIER: {
      std::uint32_t v = 0;
      mosquitto_property_read_varint(p, id, &v, false);
      return mosquitto_property_add_varint(to, id, v) == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_CORRELATION_DATA: {
      void* v = nullptr;
      std::uint16_t length = 0;
      if (mosquitto_property_read_binary(p, id, &v, &length, false) == nullptr) return false;
      const int rc = mosquitto_property_add_binary(to, id, v, length);
      std::free(v);
      return rc == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_RESPONSE_TOPIC:
    case MQTT_PROP_CONTENT_TYPE: {
      char* v = nullptr;
      if (mosquitto_property_read_string(p, id, &v, false) == nullptr) return false;
      const int rc = mosquitto_property_add_string(to, id, v);
      std::free(v);
      return rc == MOSQ_ERR_SUCCESS;
    }
    case MQTT_PROP_USER_PROPERTY: {
      char *k = nullptr, *v = nullptr;
      if (mosquitto_property_read_string_pair(p, id, &k, &v, false) == nullptr) return false;
      const int rc = mosquitto_property_add_string_pair(to, id, k, v);
      std::free(k);
      std::free(v);
      return rc == MOSQ_ERR_SUCCESS;
    }
    default:
      return true;  // nothing else belongs on a PUBLISH
  }
}

bool isSender(const mosquitto_property* p) {
  if (mosquitto_property_identifier(p) != MQTT_PROP_USER_PROPERTY) return false;
  char *k = nullptr, *v = nullptr;
  if (mosquitto_property_read_string_pair(p, MQTT_PROP_USER_PROPERTY, &k, &v, false) == nullptr) {
    return false;
  }
  const bool sender = std::strcmp(k, kSender) == 0;
  std::free(k);
  std::free(v);
  return sender;
}

int onMessage(int, void* eventData, void* userData) {
  return guarded(
      [&] {
        const auto* guard = static_cast<const Guard*>(userData);
        auto* ed = static_cast<mosquitto_evt_message*>(eventData);
        if (ed->topic == nullptr) return MOSQ_ERR_SUCCESS;
        bool named = false;
        for (const auto& p : guard->prefixes) {
          named = named || startsWith(ed->topic, p + "/commands/") ||
                  startsWith(ed->topic, p + "/rpc/");
        }
        if (!named) return MOSQ_ERR_SUCCESS;
        const char* login = mosquitto_client_username(ed->client);
        for (const auto& t : guard->trusted) {
          if (login != nullptr && t == login) return MOSQ_ERR_SUCCESS;
        }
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
          } else if (std::strcmp(options[i].key, "command_size_limit") == 0) {
            char* end = nullptr;
            guard->commandSizeLimit = std::strtoull(options[i].value, &end, 10);
            if (end == options[i].value || *end != '\0') {
              mosquitto_log_printf(MOSQ_LOG_ERR,
                                   "clientid_guard: plugin_opt_command_size_limit '%s' is not a "
                                   "number of bytes",
                                   options[i].value);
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
        for (const auto event : {MOSQ_EVT_BASIC_AUTH, MOSQ_EVT_ACL_CHECK, MOSQ_EVT_MESSAGE}) {
          const auto callback = event == MOSQ_EVT_BASIC_AUTH  ? onBasicAuth
                                : event == MOSQ_EVT_ACL_CHECK ? onAclCheck
                                                              : onMessage;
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
