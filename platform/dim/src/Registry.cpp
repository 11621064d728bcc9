// The process's services, commands and requests.
#include "Registry.h"

#include <algorithm>
#include <climits>

#include "CommandAccess.h"
#include "MqttLink.h"
#include "Topics.h"
#include "dim/Exception.h"

namespace dim::detail {

// Keeps three separate maps from name to entry, so a service, a command and a request may share a
// name while two of one kind may not. Adding checks the name before it touches a map. Command and
// queue pointers are borrowed, so their owners must take them out before they go. The two size
// queries serve the start: one picks the value to read back, the other the packet limit for the
// command links.
void Registry::addService(const std::string& name, ServiceEntry entry) {
  validateName("service", name);
  // emplace leaves an existing entry as it is, so a refused duplicate cannot replace the first
  // holder.
  if (!services_.emplace(name, std::move(entry)).second) {
    throw NameError("service name '" + name + "' is already used in this process");
  }
}

void Registry::addCommand(const std::string& name, const std::string& format, DimCommand* command) {
  validateName("command", name);
  if (!commands_.emplace(name, CommandEntry{format, command}).second) {
    throw NameError("command name '" + name + "' is already used in this process");
  }
}

void Registry::addRpc(const std::string& name, DimRpc::Queue* queue) {
  validateName("request", name);
  if (!rpcs_.emplace(name, queue).second) {
    throw NameError("request name '" + name + "' is already used in this process");
  }
}

bool Registry::removeService(const std::string& name) {
  return services_.erase(name) != 0;
}

// The entry goes only if it holds this very object; on false the core leaves the subscriptions
// alone.
bool Registry::removeCommand(const std::string& name, const DimCommand* command) {
  auto it = commands_.find(name);
  if (it == commands_.end() || it->second.command != command) return false;
  commands_.erase(it);
  return true;
}

bool Registry::removeRpc(const std::string& name, const DimRpc::Queue* queue) {
  auto it = rpcs_.find(name);
  if (it == rpcs_.end() || it->second != queue) return false;
  rpcs_.erase(it);
  return true;
}

// Points into the map, so updateService changes the entry in place; valid until that name is
// erased.
ServiceEntry* Registry::service(const std::string& name) {
  auto it = services_.find(name);
  return it == services_.end() ? nullptr : &it->second;
}

DimCommand* Registry::command(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : it->second.command;
}

DimRpc::Queue* Registry::rpc(const std::string& name) const {
  auto it = rpcs_.find(name);
  return it == rpcs_.end() ? nullptr : it->second;
}

std::optional<std::string> Registry::smallestValue() const {
  std::optional<std::string> smallest;
  std::size_t size = 0;
  for (const auto& [name, s] : services_) {
    // An integer service is not empty though its size stays 0, so it beats larger buffers. On a
    // tie the first name stays: of sizes 40, 12 and 12, the second is chosen.
    if (s.empty() || (smallest && s.size >= size)) continue;
    smallest = name;
    size = s.size;
  }
  return smallest;
}

std::uint32_t Registry::largestCommandPacket(const std::string& prefix) const {
  std::size_t largest = 0;
  for (const auto& [name, c] : commands_) {
    const std::size_t size = DimCommandAccess::maxSize(*c.command);
    if (size == 0) return 0;  // one command without a bound: announce none
    largest = std::max(largest, size + commandTopic(prefix, name).size());
  }
  // Compared before narrowing, so the sum below fits 32 bits. A bound of 1000 with a 20-character
  // topic gives 1020 plus the allowance; no commands at all gives 0.
  if (largest == 0 || largest > UINT32_MAX - kHeaderAllowance) return 0;
  return static_cast<std::uint32_t>(largest) + kHeaderAllowance;
}

void Registry::describe(ServerInfo& info) const {
  for (const auto& [name, s] : services_) info.services.push_back({name, s.format, s.empty()});
  for (const auto& [name, c] : commands_) info.commands.push_back({name, c.format});
  for (const auto& [name, q] : rpcs_) info.requests.push_back({name});
}

}  // namespace dim::detail
