// The process's server: a registry of services and commands, and two MQTT connections.
// The values link publishes services and the presence record (with its last will and an MQTT
// keep-alive). The command link holds the persistent session that commands queue in; its
// network thread runs each handler as the command arrives, so handlers run one at a time, and
// the broker's copy of a command is acknowledged only once its handler has returned. That link
// has no MQTT keep-alive, so a long handler cannot get it dropped; TCP keep-alive watches it.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "MqttLink.h"
#include "Topics.h"
#include "dim/Client.h"
#include "dim/DimServer.h"
#include "dim/Exception.h"

// Gives the server core access to a command's receive buffer.
class DimCommandAccess {
 public:
  static void setData(DimCommand& c, const std::string& bytes) {
    c.data_.assign(bytes.begin(), bytes.end());
    c.data_.push_back('\0');
  }
};

namespace dim::detail {
namespace {

struct ServiceEntry {
  std::string format;
  std::string value;
  const int* bound = nullptr;  // integer services read their integer at each publish
  std::string bytes() const {
    return bound == nullptr ? value
                            : std::string(reinterpret_cast<const char*>(bound), sizeof(int));
  }
};

class ServerCore {
 public:
  static ServerCore& instance() {
    static ServerCore core;
    return core;
  }

  ~ServerCore() { stop(); }

  void addService(const std::string& name, ServiceEntry entry) {
    validateName("service", name);
    std::lock_guard lock(mutex_);
    if (!services_.emplace(name, std::move(entry)).second) {
      throw NameError("service name '" + name + "' is already used in this process");
    }
    if (values_) {
      publishValueLocked(name);
      publishPresenceLocked();
    }
  }

  void removeService(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (services_.erase(name) == 0 || !values_) return;
    values_->publish(serviceTopic(prefix(), name), "", 1, true);
    publishPresenceLocked();
  }

  void updateService(const std::string& name, const void* address, int size) {
    if (size < 0 || (size > 0 && address == nullptr)) {
      throw Error("service '" + name + "': update with a negative size or a null address");
    }
    std::lock_guard lock(mutex_);
    auto it = services_.find(name);
    if (it == services_.end()) return;
    const bool wasEmpty = it->second.value.empty();
    if (address != nullptr) {
      it->second.value.assign(static_cast<const char*>(address), static_cast<std::size_t>(size));
    } else {
      it->second.value.clear();
    }
    if (!values_) return;  // held until the start
    publishValueLocked(name);
    if (wasEmpty != it->second.value.empty()) publishPresenceLocked();
  }

  void republish(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (values_ && services_.count(name) != 0) publishValueLocked(name);
  }

  void addCommand(const std::string& name, const std::string& format, DimCommand* command) {
    validateName("command", name);
    std::lock_guard lock(mutex_);
    if (!commands_.emplace(name, CommandEntry{format, command}).second) {
      throw NameError("command name '" + name + "' is already used in this process");
    }
    if (values_) {
      commandLink_->subscribe(commandTopic(prefix(), name), kCommandQos);
      publishPresenceLocked();
    }
  }

  void removeCommand(const std::string& name, DimCommand* command) {
    std::unique_lock lock(mutex_);
    auto it = commands_.find(name);
    if (it == commands_.end() || it->second.command != command) return;
    commands_.erase(it);
    if (values_) {
      commandLink_->unsubscribe(commandTopic(prefix(), name));
      publishPresenceLocked();
    }
    // Its handler may be running on the command link's thread: wait for it to return.
    if (std::this_thread::get_id() != commandThread_) {
      idle_.wait(lock, [&] { return running_ != command; });
    }
  }

  void start(const std::string& name) {
    validateName("server", name);
    Settings settings = Settings::fromEnv();
    {
      std::lock_guard lock(mutex_);
      if (values_) throw NameError("this process already serves as '" + name_ + "'");
    }
    refuseLiveNamesake(settings, name);

    const std::string scope = settings.topicPrefix + "/" + name;
    auto values = std::make_unique<MqttLink>(
        settings, "dim-values/" + scope, false,
        MqttLink::Callbacks{[this] { onValuesConnected(); },
                            [this](const std::string& why) { onLost("values", why); }, nullptr,
                            [this](int mid) { onCompleted(mid); }});
    values->setWill(serverTopic(settings.topicPrefix, name));
    auto commands = std::make_unique<MqttLink>(
        settings, "dim-server/" + scope, true,
        MqttLink::Callbacks{[this] { onCommandsConnected(); },
                            [this](const std::string& why) { onLost("command", why); },
                            [this](const Message& m) { onCommand(m); },
                            [this](int mid) { onCompleted(mid); }});
    commands->disableKeepAlive();
    {
      std::lock_guard lock(mutex_);
      name_ = name;
      settings_ = settings;
      started_ = utcNow();
      initialPending_.clear();
      valuesSent_ = commandsSent_ = everConnected_ = stopping_ = false;
      values_ = std::move(values);
      commandLink_ = std::move(commands);
    }
    try {
      values_->connect();
      commandLink_->connect();
    } catch (...) {
      std::lock_guard lock(mutex_);
      values_.reset();
      commandLink_.reset();
      throw;
    }
    // Returns once the broker holds every value and the presence record, and the subscriptions.
    std::unique_lock lock(mutex_);
    if (!initialDone_.wait_for(lock, settings.connectTimeout, [&] {
          return valuesSent_ && commandsSent_ && initialPending_.empty();
        })) {
      lock.unlock();
      stop();
      throw BrokerError("the broker at " + settings.address() +
                        " did not acknowledge the server's values and subscriptions in time");
    }
    everConnected_ = true;
  }

  void stop() {
    std::unique_ptr<MqttLink> values, commands;
    {
      std::unique_lock lock(mutex_);
      if (!values_) return;
      stopping_ = true;
      clearPending_ = values_->publish(serverTopic(prefix(), name_), "", 1, true);
      initialDone_.wait_for(lock, std::chrono::seconds(2), [&] { return clearPending_ == 0; });
      values = std::move(values_);
      commands = std::move(commandLink_);
    }
    commands->disconnect();  // waits for a running handler
    values->disconnect();
  }

 private:
  struct CommandEntry {
    std::string format;
    DimCommand* command;
  };

  // The broker acknowledges a command's delivery to the server only once its handler returned.
  static constexpr int kCommandQos = 1;

  const std::string& prefix() const { return settings_.topicPrefix; }

  // Refuses a name that a live server holds: the fixed client ids would take that server's
  // links over. A record left by a dead process on this host does not count.
  static void refuseLiveNamesake(const Settings& settings, const std::string& name) {
    Client probe(settings);
    for (const auto& s : probe.servers()) {
      if (s.name != name) continue;
      const bool deadHere = s.host == hostName() && s.pid > 0 &&
                            ::kill(static_cast<pid_t>(s.pid), 0) != 0 && errno == ESRCH;
      if (!deadHere) {
        throw NameError("server name '" + name + "' is held by a live server (pid " +
                        std::to_string(s.pid) + " on " + s.host + ", started " + s.started +
                        "); stop it first or choose another name");
      }
    }
  }

  void publishValueLocked(const std::string& name) {
    const ServiceEntry& s = services_.at(name);
    const int mid = values_->publish(serviceTopic(prefix(), name), s.bytes(), 1, true,
                                     {{"format", s.format}, {"server", name_}});
    if (!valuesSent_) initialPending_.insert(mid);
  }

  void publishPresenceLocked() {
    ServerInfo info{name_, hostName(), static_cast<long>(getpid()), started_, {}, {}};
    for (const auto& [name, s] : services_) {
      info.services.push_back({name, s.format, s.bound == nullptr && s.value.empty()});
    }
    for (const auto& [name, c] : commands_) info.commands.push_back({name, c.format});
    const int mid = values_->publish(serverTopic(prefix(), name_), encodePresence(info), 1, true);
    if (!valuesSent_) initialPending_.insert(mid);
  }

  // on the values link's thread, after every accepted connection
  void onValuesConnected() {
    std::lock_guard lock(mutex_);
    if (!values_) return;
    for (const auto& [name, s] : services_) publishValueLocked(name);
    publishPresenceLocked();
    report("values");
    valuesSent_ = true;
    initialDone_.notify_all();
  }

  // on the command link's thread, after every accepted connection
  void onCommandsConnected() {
    std::lock_guard lock(mutex_);
    if (!commandLink_) return;
    for (const auto& [name, c] : commands_) {
      const int mid = commandLink_->subscribe(commandTopic(prefix(), name), kCommandQos);
      if (!commandsSent_) initialPending_.insert(mid);
    }
    report("command");
    commandsSent_ = true;
    initialDone_.notify_all();
  }

  // REQUIRES: mutex_ held.
  void report(const char* link) {
    std::cerr << "dim: server '" << name_ << "' " << link << " link "
              << (everConnected_ ? "is back on" : "connected to") << " the broker at "
              << settings_.address() << std::endl;
  }

  // on either link's thread
  void onLost(const char* link, const std::string& why) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !values_) return;
    std::cerr << "dim: server '" << name_ << "' " << link << " link lost the broker at "
              << settings_.address() << " (" << why << "); retrying" << std::endl;
  }

  // on either link's thread
  void onCompleted(int mid) {
    std::lock_guard lock(mutex_);
    initialPending_.erase(mid);
    if (mid == clearPending_) clearPending_ = 0;
    initialDone_.notify_all();
  }

  // on the command link's thread: runs the handler before the delivery is acknowledged
  void onCommand(const Message& m) {
    const std::string head = prefix() + "/commands/";
    if (m.topic.compare(0, head.size(), head) != 0) return;
    const std::string name = m.topic.substr(head.size());
    DimCommand* command = nullptr;
    {
      std::lock_guard lock(mutex_);
      commandThread_ = std::this_thread::get_id();
      auto it = commands_.find(name);
      if (it == commands_.end() || stopping_) return;
      command = it->second.command;
      running_ = command;
    }
    DimCommandAccess::setData(*command, m.payload);
    try {
      command->commandHandler();
    } catch (const std::exception& e) {
      std::cerr << "dim: the handler of command '" << name << "' raised: " << e.what() << std::endl;
    } catch (...) {
      std::cerr << "dim: the handler of command '" << name << "' raised an unknown exception"
                << std::endl;
    }
    std::lock_guard lock(mutex_);
    running_ = nullptr;
    idle_.notify_all();
  }

  std::mutex mutex_;  // guards everything below; publish calls under it only queue packets
  std::map<std::string, ServiceEntry> services_;
  std::map<std::string, CommandEntry> commands_;
  std::unique_ptr<MqttLink> values_;       // set while started
  std::unique_ptr<MqttLink> commandLink_;  // set while started
  Settings settings_;
  std::string name_, started_;
  bool valuesSent_ = false, commandsSent_ = false, everConnected_ = false, stopping_ = false;
  std::set<int> initialPending_;  // first publishes and subscriptions not yet acknowledged
  int clearPending_ = 0;
  std::condition_variable initialDone_;
  std::thread::id commandThread_;  // the command link's network thread, where handlers run
  DimCommand* running_ = nullptr;  // the command whose handler runs now
  std::condition_variable idle_;
};

}  // namespace
}  // namespace dim::detail

using dim::detail::ServerCore;

void DimServer::start(const char* name) {
  ServerCore::instance().start(name == nullptr ? "" : name);
}
void DimServer::stop() {
  ServerCore::instance().stop();
}

DimService::DimService(const char* name, const char* format, const void* address, int size)
    : name_(name == nullptr ? "" : name) {
  if (size < 0 || (size > 0 && address == nullptr)) {
    throw dim::Error("service '" + name_ + "': created with a negative size or a null address");
  }
  dim::detail::ServiceEntry entry;
  entry.format = format == nullptr ? "" : format;
  if (address != nullptr)
    entry.value.assign(static_cast<const char*>(address), static_cast<std::size_t>(size));
  ServerCore::instance().addService(name_, std::move(entry));
}

DimService::DimService(const char* name, int& value) : name_(name == nullptr ? "" : name) {
  dim::detail::ServiceEntry entry;
  entry.format = "I";
  entry.bound = &value;
  ServerCore::instance().addService(name_, std::move(entry));
}

DimService::~DimService() {
  ServerCore::instance().removeService(name_);
}

void DimService::updateService(const void* address, int size) {
  ServerCore::instance().updateService(name_, address, size);
}

void DimService::updateService() {
  ServerCore::instance().republish(name_);
}

DimCommand::DimCommand(const char* name, const char* format) : name_(name == nullptr ? "" : name) {
  ServerCore::instance().addCommand(name_, format == nullptr ? "" : format, this);
}

DimCommand::~DimCommand() {
  ServerCore::instance().removeCommand(name_, this);
}
