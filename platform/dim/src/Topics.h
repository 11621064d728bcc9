// Topic names, client ids and the presence record: the wire contract of docs/wire-protocol.md.
// Every topic string of the layer is made or taken apart here.
#pragma once

#include <optional>
#include <string>

#include "dim/Client.h"

namespace dim::detail {

inline std::string serviceTopic(const std::string& prefix, const std::string& name) {
  return prefix + "/services/" + name;
}
inline std::string commandTopic(const std::string& prefix, const std::string& name) {
  return prefix + "/commands/" + name;
}
inline std::string serverTopic(const std::string& prefix, const std::string& name) {
  return prefix + "/servers/" + name;
}
//! Every server's presence record.
inline std::string serversFilter(const std::string& prefix) {
  return prefix + "/servers/+";
}
//! A client's own topic for its sync markers.
inline std::string syncTopic(const std::string& prefix, const std::string& clientId) {
  return prefix + "/clients/" + clientId + "/sync";
}

//! The client ids of a server's two links. Fixed, so the command session outlives the process;
//! the broker set-up of deploy/ lets only the server's user connect with them.
inline std::string valuesClientId(const std::string& prefix, const std::string& server) {
  return "dim-values/" + prefix + "/" + server;
}
inline std::string commandClientId(const std::string& prefix, const std::string& server) {
  return "dim-server/" + prefix + "/" + server;
}

//! The service, command or server name a topic of that kind carries; nothing for other topics.
std::optional<std::string> serviceOf(const std::string& prefix, const std::string& topic);
std::optional<std::string> commandOf(const std::string& prefix, const std::string& topic);
std::optional<std::string> serverOf(const std::string& prefix, const std::string& topic);

//! Throws NameError unless name is non-empty valid UTF-8 without '+', '#' or NUL.
void validateName(const std::string& kind, const std::string& name);

//! The presence record as JSON text, with the software version and the byte order.
std::string encodePresence(const ServerInfo& info);
//! Parses a presence record; throws Error when it is not one.
ServerInfo decodePresence(const std::string& json);
//! The MQTT 5 content type of the presence record.
inline constexpr const char* kPresenceContentType = "application/json";

//! This machine's host name.
std::string hostName();
//! The current time, UTC, ISO 8601 with seconds.
std::string utcNow();

}  // namespace dim::detail
