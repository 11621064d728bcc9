// What the server queues on one broker's links.
#include "BrokerLinks.h"

#include "Topics.h"
#include "dim/Coding.h"

namespace dim::detail {
namespace {

// The broker acknowledges a command's delivery to the server only once its handler returned.
constexpr int kCommandQos = 1;

}  // namespace

BrokerLinks::BrokerLinks(const Settings& broker, const std::string& server,
                         MqttLink::Callbacks valueCallbacks, MqttLink::Callbacks commandCallbacks)
    : settings(broker) {
  values = std::make_unique<MqttLink>(broker, valuesClientId(broker, server), false,
                                      std::move(valueCallbacks));
  values->setWill(serverTopic(broker.topicPrefix, server));
  command = std::make_unique<MqttLink>(broker, commandClientId(broker, server), true,
                                       std::move(commandCallbacks));
  // A handler may hold the command link's thread for long: TCP keep-alive watches it instead.
  command->disableKeepAlive();
}

bool BrokerLinks::settled() const {
  return !awaited ||
         (valuesSent && commandsSent && pendingValues.empty() && pendingCommand.empty());
}

void BrokerLinks::forget() {
  awaited = valuesSent = commandsSent = valuesUp = false;
  pendingValues.clear();
  pendingCommand.clear();
}

void BrokerLinks::publishValue(const std::string& prefix, const std::string& server,
                               const std::string& name, const ServiceEntry& s, int qos) {
  const std::string number = s.bound != nullptr ? int32Bytes(*s.bound) : std::string();
  const std::string_view bytes =
      s.bound != nullptr ? std::string_view(number) : std::string_view(s.data, s.size);
  Properties user{{"format", s.format}, {"server", server}};
  user.insert(user.end(), s.properties.begin(), s.properties.end());
  const int mid = values->publish(serviceTopic(prefix, name), bytes,
                                  {.qos = qos, .retain = true, .user = std::move(user)});
  if (qos > 0) pendingValues.insert(mid);
}

void BrokerLinks::publishRetained(const std::string& prefix, const DimRetained& message) {
  const int mid = values->publish(
      prefix + "/" + message.topic, message.payload,
      {.qos = 1, .retain = message.retain, .user = message.properties, .utf8 = message.utf8});
  pendingRetained[mid] = message.payload.size();
  pendingRetainedBytes += message.payload.size();
}

void BrokerLinks::forgetRetained() {
  pendingRetained.clear();
  pendingRetainedBytes = 0;
}

void BrokerLinks::withdrawValue(const std::string& prefix, const std::string& name) {
  values->publish(serviceTopic(prefix, name), "", {.qos = 0, .retain = true});
}

void BrokerLinks::publishPresence(const std::string& topic, const std::string& record,
                                  std::optional<std::chrono::seconds> expiry, int qos) {
  const int mid = values->publish(
      topic, record,
      {.qos = qos, .retain = true, .expiry = expiry, .contentType = kPresenceContentType});
  if (qos > 0) pendingValues.insert(mid);
}

int BrokerLinks::clearPresence(const std::string& topic) {
  const int mid = values->publish(topic, "", {.qos = 1, .retain = true});
  pendingValues.insert(mid);
  return mid;
}

void BrokerLinks::answer(const std::string& topic, const std::optional<std::string>& correlation,
                         const std::string& json) {
  values->publish(
      topic, json,
      {.qos = 1, .retain = false, .contentType = kJsonContentType, .correlation = correlation});
}

void BrokerLinks::subscribeCommand(const std::string& prefix, const std::string& name) {
  // A retained message on a command topic is never a command: none is sent at subscription,
  // and the retain flag of the others is kept so that the core can drop them.
  const int mid =
      command->subscribe(commandTopic(prefix, name),
                         {.qos = kCommandQos, .retainAsPublished = true, .noRetained = true});
  if (mid != 0) pendingCommand.insert(mid);
}

void BrokerLinks::unsubscribeCommand(const std::string& prefix, const std::string& name) {
  command->unsubscribe(commandTopic(prefix, name));
}

// Requests are not kept for an absent server: the values link's session is clean. QoS 1, so
// that a request lost on the way in is sent again by the broker while the link lives.
void BrokerLinks::subscribeRpc(const std::string& prefix, const std::string& name) {
  const int mid = values->subscribe(rpcTopic(prefix, name), {.qos = 1, .noRetained = true});
  if (mid != 0) pendingValues.insert(mid);
}

void BrokerLinks::unsubscribeRpc(const std::string& prefix, const std::string& name) {
  values->unsubscribe(rpcTopic(prefix, name));
}

std::optional<std::string> BrokerLinks::oversized(const std::string& name,
                                                  const ServiceEntry& s) const {
  const std::uint32_t most = values->brokerMaximumPacket();
  if (most == 0 || s.size + kHeaderAllowance <= most) return std::nullopt;
  return "the value of service '" + name + "' has " + std::to_string(s.size) +
         " bytes, more than the broker at " + settings.address() +
         " takes in a packet (its maximum packet size is " + std::to_string(most) +
         "); set the broker's max_packet_size to " + std::to_string(s.size + kHeaderAllowance) +
         " and its message_size_limit to " + std::to_string(s.size) + " or more";
}

}  // namespace dim::detail
