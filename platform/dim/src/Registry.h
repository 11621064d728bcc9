// The names this process serves: its services (where their values are), its commands and its
// requests, one of each name. Not locked itself: the server core keeps it under its mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dim/Client.h"
#include "dim/DimServer.h"

namespace dim::detail {

struct ServiceEntry {
  std::string format;
  // A buffer service's bytes stay the caller's: the service keeps where they are, not a copy
  // (a snapshot's lists are tens of megabytes), and reads them under the core's mutex.
  const char* data = nullptr;
  std::size_t size = 0;
  const int* bound = nullptr;  // integer services read their integer at each publish
  // MQTT 5 user properties published with the value, beside its format and server.
  std::vector<std::pair<std::string, std::string>> properties;
  bool empty() const { return bound == nullptr && size == 0; }
};

struct CommandEntry {
  std::string format;
  DimCommand* command;
};

class Registry {
 public:
  //! Each throws NameError for an invalid name or one already used in the process.
  void addService(const std::string& name, ServiceEntry entry);
  void addCommand(const std::string& name, const std::string& format, DimCommand* command);
  void addRpc(const std::string& name, DimRpc::Queue* queue);
  //! False when the name was not registered (commands and requests: not by this object).
  bool removeService(const std::string& name);
  bool removeCommand(const std::string& name, const DimCommand* command);
  bool removeRpc(const std::string& name, const DimRpc::Queue* queue);

  //! The entry of a name; nullptr when it is not registered.
  ServiceEntry* service(const std::string& name);
  DimCommand* command(const std::string& name) const;
  DimRpc::Queue* rpc(const std::string& name) const;
  const std::map<std::string, ServiceEntry>& services() const { return services_; }
  const std::map<std::string, CommandEntry>& commands() const { return commands_; }
  const std::map<std::string, DimRpc::Queue*>& rpcs() const { return rpcs_; }

  //! The service with the smallest value that is not empty; nothing when all are empty.
  std::optional<std::string> smallestValue() const;
  //! The largest packet any command under prefix needs (payload, topic and headers), to be
  //! announced to the broker; 0 when one command has no bound (announce none).
  std::uint32_t largestCommandPacket(const std::string& prefix) const;
  //! Fills the presence record's lists of services, commands and requests.
  void describe(ServerInfo& info) const;

 private:
  std::map<std::string, ServiceEntry> services_;
  std::map<std::string, CommandEntry> commands_;
  std::map<std::string, DimRpc::Queue*> rpcs_;
};

}  // namespace dim::detail
