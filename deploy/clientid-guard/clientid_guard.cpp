// A mosquitto plugin that reserves client ids to users: a client whose id starts with one of
// the reserved prefixes may connect only as one of the allowed users. mosquitto hands a session
// to whoever connects with its client id, so without this any reader could take the conditions
// server's sessions (and the commands queued in them) over. It never accepts a login itself:
// the next authentication plugin (dynamic security) still checks the password.
//   plugin /usr/lib/conditions-server/mosquitto_clientid_guard.so
//   plugin_opt_reserved_prefixes dim-server/ dim-values/
//   plugin_opt_allowed_users conditions_server
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>

#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Guard {
  mosquitto_plugin_id_t* id = nullptr;
  std::vector<std::string> prefixes;
  std::vector<std::string> users;
};

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text == nullptr ? "" : text);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

int onBasicAuth(int, void* eventData, void* userData) {
  const auto* guard = static_cast<const Guard*>(userData);
  const auto* ed = static_cast<const mosquitto_evt_basic_auth*>(eventData);
  const char* id = mosquitto_client_id(ed->client);
  const std::string clientId = id == nullptr ? "" : id;
  bool reserved = false;
  for (const auto& p : guard->prefixes)
    reserved = reserved || clientId.compare(0, p.size(), p) == 0;
  if (!reserved) return MOSQ_ERR_PLUGIN_DEFER;
  const std::string user = ed->username == nullptr ? "" : ed->username;
  for (const auto& u : guard->users) {
    if (u == user) return MOSQ_ERR_PLUGIN_DEFER;  // the password is still checked after this
  }
  mosquitto_log_printf(MOSQ_LOG_NOTICE, "clientid_guard: refused client id '%s' to user '%s'",
                       clientId.c_str(), user.empty() ? "(anonymous)" : user.c_str());
  return MOSQ_ERR_AUTH;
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
  auto* guard = new (std::nothrow) Guard;
  if (guard == nullptr) return MOSQ_ERR_NOMEM;
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(options[i].key, "reserved_prefixes") == 0) {
      guard->prefixes = words(options[i].value);
    } else if (std::strcmp(options[i].key, "allowed_users") == 0) {
      guard->users = words(options[i].value);
    }
  }
  if (guard->prefixes.empty()) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "clientid_guard: plugin_opt_reserved_prefixes is not set");
    delete guard;
    return MOSQ_ERR_INVAL;
  }
  guard->id = id;
  *userData = guard;
  return mosquitto_callback_register(id, MOSQ_EVT_BASIC_AUTH, onBasicAuth, nullptr, guard);
}

int mosquitto_plugin_cleanup(void* userData, mosquitto_opt*, int) {
  auto* guard = static_cast<Guard*>(userData);
  if (guard == nullptr) return MOSQ_ERR_SUCCESS;
  mosquitto_callback_unregister(guard->id, MOSQ_EVT_BASIC_AUTH, onBasicAuth, nullptr);
  delete guard;
  return MOSQ_ERR_SUCCESS;
}

}  // extern "C"
