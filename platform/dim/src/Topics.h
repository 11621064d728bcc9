// Topic names and the presence record: the wire contract of docs/wire-protocol.md.
#pragma once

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

//! Throws NameError unless name is non-empty valid UTF-8 without '+', '#' or NUL.
void validateName(const std::string& kind, const std::string& name);

//! The presence record as JSON text.
std::string encodePresence(const ServerInfo& info);
//! Parses a presence record; throws Error when it is not one.
ServerInfo decodePresence(const std::string& json);

//! This machine's host name.
std::string hostName();
//! The current time, UTC, ISO 8601 with seconds.
std::string utcNow();

}  // namespace dim::detail
