// Topic names, client ids and the presence record: the wire contract of docs/wire-protocol.md.
// Every topic string of the layer is made or taken apart here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dim/Client.h"

namespace dim::detail {

inline std::string serviceTopic(const std::string& prefix, const std::string& name) {
  return prefix + "/services/" + name;
}
inline std::string commandTopic(const std::string& prefix, const std::string& name) {
  return prefix + "/commands/" + name;
}
//! Requests (DimRpc): not queued for an absent server, answered to their caller alone.
inline std::string rpcTopic(const std::string& prefix, const std::string& name) {
  return prefix + "/rpc/" + name;
}
inline std::string serverTopic(const std::string& prefix, const std::string& name) {
  return prefix + "/servers/" + name;
}
//! Every server's presence record.
inline std::string serversFilter(const std::string& prefix) {
  return prefix + "/servers/+";
}
//! A client's own topic for its sync markers (the client id begins with its user's name).
inline std::string syncTopic(const std::string& prefix, const std::string& clientId) {
  return prefix + "/clients/" + clientId + "/sync";
}

//! The user name that begins every client id and names a client's own topics: the login, or
//! "anonymous" without one. The broker set-up of deploy/ refuses any other id to a login.
std::string idUser(const Settings& settings);
//! Whom the broker's ACL must let do something, for messages: "user 'NAME'" or "anonymous
//! clients".
inline std::string who(const Settings& s) {
  return s.username.empty() ? "anonymous clients" : "user '" + s.username + "'";
}
//! A client id of this user's with an unguessable random part: "<user>/<32 hex digits>".
std::string randomClientId(const Settings& settings);

//! The client ids of a server's two links. Fixed, so the command session outlives the process;
//! they begin with the server's user name, so no other login may take them.
inline std::string valuesClientId(const Settings& s, const std::string& server) {
  return idUser(s) + "/dim-values/" + s.topicPrefix + "/" + server;
}
inline std::string commandClientId(const Settings& s, const std::string& server) {
  return idUser(s) + "/dim-server/" + s.topicPrefix + "/" + server;
}

//! The head of a user's reply topics: answers to that user's requests go below it only.
inline std::string repliesOf(const std::string& prefix, const std::string& user) {
  return prefix + "/replies/" + user + "/";
}
//! The MQTT 5 user property on which the broker names the authenticated sender of a command
//! (the deploy/ guard plugin sets it, replacing whatever the client put there).
inline constexpr const char* kSenderProperty = "sender";
//! True when responseTopic is one of the sender's own reply topics: below
//! repliesOf(prefix, sender), or, when the broker names no sender (no logins), anywhere below
//! "<prefix>/replies/". A sender name holding '/', '+' or '#' has no reply topics.
bool ownReplyTopic(const std::string& prefix, const std::string& responseTopic,
                   const std::optional<std::string>& sender);
//! The outcome an interim answer carries: a final answer is any other.
inline constexpr const char* kInterimOutcome = "retrying";
//! The outcome an answer carries, or "" when it is not a JSON object with a string outcome.
std::string outcomeOf(const std::string& json);
//! A client's unguessable nonce: it marks the client's sync markers and correlation data, so
//! that anyone who may publish on its topics cannot fake them.
std::string newNonce();
//! The number of a sync marker "<nonce>:<n>" of this nonce's, or nothing.
std::optional<unsigned long> markerNumber(std::string_view payload, const std::string& nonce);
//! The MQTT 5 content type of answers and the presence record.
inline constexpr const char* kJsonContentType = "application/json";

//! The service, command or server name a topic of that kind carries; nothing for other topics.
std::optional<std::string> serviceOf(const std::string& prefix, const std::string& topic);
std::optional<std::string> commandOf(const std::string& prefix, const std::string& topic);
std::optional<std::string> rpcOf(const std::string& prefix, const std::string& topic);
std::optional<std::string> serverOf(const std::string& prefix, const std::string& topic);

//! True when topic matches the MQTT subscription filter ('+' one level, a last '#' the rest, the
//! level above it included).
bool topicMatches(std::string_view filter, std::string_view topic);

//! Throws NameError unless name is non-empty valid UTF-8 without '+', '#' or NUL.
void validateName(const std::string& kind, const std::string& name);

//! The presence record as JSON text, with the software version and the byte order.
std::string encodePresence(const ServerInfo& info);
//! Parses a presence record; throws Error when it is not one.
ServerInfo decodePresence(const std::string& json);
//! The MQTT 5 content type of the presence record.
inline constexpr const char* kPresenceContentType = kJsonContentType;

//! This machine's host name.
std::string hostName();
}  // namespace dim::detail
