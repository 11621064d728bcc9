// One broker of DIM_BROKER's list and the server's two links to it: the values link (services,
// presence record, requests and answers) and the command link (the persistent session commands
// queue in), with what each has queued that the broker has not answered yet. Not locked
// itself: the server core keeps every BrokerLinks under its mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "MqttLink.h"
#include "Registry.h"
#include "dim/DimServer.h"
#include "dim/Settings.h"

namespace dim::detail {

struct BrokerLinks {
  Settings settings;  // this broker alone
  std::unique_ptr<MqttLink> values, command;
  std::set<int> pendingValues, pendingCommand;    // QoS 1 publishes, subscriptions unanswered
  bool valuesSent = false, commandsSent = false;  // this connection's work is queued
  bool valuesUp = false;                          // the values link is connected
  bool valuesEver = false, commandEver = false;   // connected once since the start
  bool awaited = false;  // linked during the start, which waits for its acknowledgements
  // The program's retained messages (DimRetained) sent on the values link and not yet answered:
  // their sizes by message id, and the sum.
  std::map<int, std::size_t> pendingRetained;
  std::size_t pendingRetainedBytes = 0;

  //! Both links made for server, the values link with its last will; each calls back with this
  //! broker's own callbacks.
  BrokerLinks(const Settings& broker, const std::string& server, MqttLink::Callbacks values,
              MqttLink::Callbacks command);

  //! True when the start need not wait for this broker any more: not awaited, or everything
  //! of its connections queued and answered.
  bool settled() const;
  //! Back to nothing queued and nothing awaited, after its links failed during the start.
  void forget();

  //! A service's retained value (an integer service's integer as it is now); at QoS 1 its
  //! answer is awaited.
  void publishValue(const std::string& prefix, const std::string& server, const std::string& name,
                    const ServiceEntry& s, int qos);
  //! One of the program's retained messages: QoS 1, its answer counted in pendingRetained.
  void publishRetained(const std::string& prefix, const DimRetained& message);
  //! Forgets the retained messages' answers of a connection that was lost.
  void forgetRetained();
  //! Clears a withdrawn service's retained value.
  void withdrawValue(const std::string& prefix, const std::string& name);
  //! The presence record; at QoS 1 (the fence of a connection) its answer is awaited.
  void publishPresence(const std::string& topic, const std::string& record,
                       std::optional<std::chrono::seconds> expiry, int qos);
  //! Clears the presence record at QoS 1; returns the publish's id, awaited in pendingValues.
  int clearPresence(const std::string& topic);
  //! An answer to a command's or a request's sender: QoS 1, not retained, JSON, the
  //! correlation data as received.
  void answer(const std::string& topic, const std::optional<std::string>& correlation,
              const std::string& json);

  //! A command's subscription on the command link (its answer awaited), or its end.
  void subscribeCommand(const std::string& prefix, const std::string& name);
  void unsubscribeCommand(const std::string& prefix, const std::string& name);
  //! A request's subscription on the values link (its answer awaited), or its end.
  void subscribeRpc(const std::string& prefix, const std::string& name);
  void unsubscribeRpc(const std::string& prefix, const std::string& name);

  //! The message naming a service whose value is larger than this broker takes in a packet
  //! (its announced maximum packet size); nothing when it fits or the broker announced none.
  std::optional<std::string> oversized(const std::string& name, const ServiceEntry& s) const;
};

}  // namespace dim::detail
