// The process's server: a registry of services and commands, one persistent MQTT connection,
// and one command thread that runs handlers one at a time, so that a long handler never stalls
// the network thread (which keeps the keep-alive going).
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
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
    return bound == nullptr ? value : std::string(reinterpret_cast<const char*>(bound), sizeof(int));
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
    if (link_) {
      publishValueLocked(name);
      publishPresenceLocked();
    }
  }

  void removeService(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (services_.erase(name) == 0 || !link_) return;
    link_->publish(serviceTopic(prefix(), name), "", 1, true);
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
    if (!link_) return;  // held until the start
    publishValueLocked(name);
    if (wasEmpty != it->second.value.empty()) publishPresenceLocked();
  }

  void republish(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (link_ && services_.count(name) != 0) publishValueLocked(name);
  }

  void addCommand(const std::string& name, const std::string& format, DimCommand* command) {
    validateName("command", name);
    std::lock_guard lock(mutex_);
    if (!commands_.emplace(name, CommandEntry{format, command}).second) {
      throw NameError("command name '" + name + "' is already used in this process");
    }
    if (link_) {
      link_->subscribe(commandTopic(prefix(), name), 2);
      publishPresenceLocked();
    }
  }

  void removeCommand(const std::string& name, DimCommand* command) {
    std::unique_lock lock(mutex_);
    auto it = commands_.find(name);
    if (it == commands_.end() || it->second.command != command) return;
    commands_.erase(it);
    if (link_) {
      link_->unsubscribe(commandTopic(prefix(), name));
      publishPresenceLocked();
    }
    // A handler may be running for it on the command thread: wait for it to return.
    if (std::this_thread::get_id() != worker_.get_id()) {
      idle_.wait(lock, [&] { return running_ != command; });
    }
  }

  void start(const std::string& name) {
    validateName("server", name);
    Settings settings = Settings::fromEnv();
    {
      std::lock_guard lock(mutex_);
      if (link_) throw NameError("this process already serves as '" + name_ + "'");
    }
    refuseLiveNamesake(settings, name);

    auto link = std::make_unique<MqttLink>(
        settings, "dim-server/" + settings.topicPrefix + "/" + name, true,
        MqttLink::Callbacks{[this] { onConnected(); }, [this](const std::string& why) { onLost(why); },
                            [this](const Message& m) { onMessage(m); },
                            [this](int mid) { onCompleted(mid); }});
    link->setWill(serverTopic(settings.topicPrefix, name));
    {
      std::lock_guard lock(mutex_);
      name_ = name;
      settings_ = settings;
      started_ = utcNow();
      link_ = std::move(link);
      initialPending_.clear();
      initialSent_ = false;
      everConnected_ = false;
      stopping_ = false;
    }
    try {
      link_->connect();
    } catch (...) {
      std::lock_guard lock(mutex_);
      link_.reset();
      throw;
    }
    worker_ = std::thread([this] { runCommands(); });
    // Returns once the broker holds every value and the presence record, and the subscriptions.
    std::unique_lock lock(mutex_);
    if (!initialDone_.wait_for(lock, settings.connectTimeout,
                               [&] { return initialSent_ && initialPending_.empty(); })) {
      lock.unlock();
      stop();
      throw BrokerError("the broker at " + settings.address() +
                        " did not acknowledge the server's values and subscriptions in time");
    }
  }

  void stop() {
    std::unique_ptr<MqttLink> link;
    {
      std::lock_guard lock(mutex_);
      if (!link_) return;
      const int mid = link_->publish(serverTopic(prefix(), name_), "", 1, true);
      clearPending_ = mid;
      stopping_ = true;
    }
    {
      std::unique_lock lock(mutex_);
      initialDone_.wait_for(lock, std::chrono::seconds(2), [&] { return clearPending_ == 0; });
      link = std::move(link_);
    }
    queueCv_.notify_all();
    if (worker_.joinable()) worker_.join();
    link->disconnect();
  }

 private:
  struct CommandEntry {
    std::string format;
    DimCommand* command;
  };

  const std::string& prefix() const { return settings_.topicPrefix; }

  // Refuses a name that a live server holds: its fixed client id would take that server's
  // session over. A record left by a dead process on this host does not count.
  static void refuseLiveNamesake(const Settings& settings, const std::string& name) {
    Client probe(settings);
    for (const auto& s : probe.servers()) {
      if (s.name != name) continue;
      const bool deadHere = s.host == hostName() && s.pid > 0 && ::kill(static_cast<pid_t>(s.pid), 0) != 0 &&
                            errno == ESRCH;
      if (!deadHere) {
        throw NameError("server name '" + name + "' is held by a live server (pid " +
                        std::to_string(s.pid) + " on " + s.host + ", started " + s.started +
                        "); stop it first or choose another name");
      }
    }
  }

  void publishValueLocked(const std::string& name) {
    const ServiceEntry& s = services_.at(name);
    const int mid = link_->publish(serviceTopic(prefix(), name), s.bytes(), 1, true,
                                   {{"format", s.format}, {"server", name_}});
    if (!initialSent_) initialPending_.insert(mid);
  }

  void publishPresenceLocked() {
    ServerInfo info{name_, hostName(), static_cast<long>(getpid()), started_, {}, {}};
    for (const auto& [name, s] : services_) {
      info.services.push_back({name, s.format, s.bound == nullptr && s.value.empty()});
    }
    for (const auto& [name, c] : commands_) info.commands.push_back({name, c.format});
    const int mid = link_->publish(serverTopic(prefix(), name_), encodePresence(info), 1, true);
    if (!initialSent_) initialPending_.insert(mid);
  }

  // on the network thread, after every accepted connection
  void onConnected() {
    std::lock_guard lock(mutex_);
    if (!link_) return;
    for (const auto& [name, c] : commands_) {
      const int mid = link_->subscribe(commandTopic(prefix(), name), 2);
      if (!initialSent_) initialPending_.insert(mid);
    }
    for (const auto& [name, s] : services_) publishValueLocked(name);
    publishPresenceLocked();
    std::cerr << "dim: server '" << name_ << "' " << (everConnected_ ? "is back on" : "connected to")
              << " the broker at " << settings_.address() << std::endl;
    everConnected_ = true;
    initialSent_ = true;
    initialDone_.notify_all();
  }

  // on the network thread
  void onLost(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (stopping_ || !link_) return;
    std::cerr << "dim: server '" << name_ << "' lost the broker at " << settings_.address() << " ("
              << why << "); retrying" << std::endl;
  }

  // on the network thread
  void onCompleted(int mid) {
    std::lock_guard lock(mutex_);
    initialPending_.erase(mid);
    if (mid == clearPending_) clearPending_ = 0;
    initialDone_.notify_all();
  }

  // on the network thread: queue the command for the command thread
  void onMessage(const Message& m) {
    const std::string head = prefix() + "/commands/";
    if (m.topic.compare(0, head.size(), head) != 0) return;
    {
      std::lock_guard lock(mutex_);
      queue_.emplace_back(m.topic.substr(head.size()), m.payload);
    }
    queueCv_.notify_one();
  }

  // on the command thread
  void runCommands() {
    std::unique_lock lock(mutex_);
    for (;;) {
      queueCv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      auto [name, bytes] = std::move(queue_.front());
      queue_.pop_front();
      auto it = commands_.find(name);
      if (it == commands_.end()) continue;
      DimCommand* command = it->second.command;
      running_ = command;
      lock.unlock();
      DimCommandAccess::setData(*command, bytes);
      try {
        command->commandHandler();
      } catch (const std::exception& e) {
        std::cerr << "dim: the handler of command '" << name << "' raised: " << e.what() << std::endl;
      } catch (...) {
        std::cerr << "dim: the handler of command '" << name << "' raised an unknown exception" << std::endl;
      }
      lock.lock();
      running_ = nullptr;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;  // guards everything below; publish calls under it only queue packets
  std::map<std::string, ServiceEntry> services_;
  std::map<std::string, CommandEntry> commands_;
  std::unique_ptr<MqttLink> link_;  // set while started
  Settings settings_;
  std::string name_, started_;
  bool initialSent_ = false, everConnected_ = false, stopping_ = false;
  std::set<int> initialPending_;  // first publishes and subscriptions not yet acknowledged
  int clearPending_ = 0;
  std::condition_variable initialDone_;
  std::deque<std::pair<std::string, std::string>> queue_;  // received commands, oldest first
  std::condition_variable queueCv_;
  DimCommand* running_ = nullptr;  // the command whose handler runs now
  std::condition_variable idle_;
  std::thread worker_;
};

}  // namespace
}  // namespace dim::detail

using dim::detail::ServerCore;

void DimServer::start(const char* name) { ServerCore::instance().start(name == nullptr ? "" : name); }
void DimServer::stop() { ServerCore::instance().stop(); }

DimService::DimService(const char* name, const char* format, const void* address, int size)
    : name_(name == nullptr ? "" : name) {
  if (size < 0 || (size > 0 && address == nullptr)) {
    throw dim::Error("service '" + name_ + "': created with a negative size or a null address");
  }
  dim::detail::ServiceEntry entry;
  entry.format = format == nullptr ? "" : format;
  if (address != nullptr) entry.value.assign(static_cast<const char*>(address), static_cast<std::size_t>(size));
  ServerCore::instance().addService(name_, std::move(entry));
}

DimService::DimService(const char* name, int& value) : name_(name == nullptr ? "" : name), bound_(&value) {
  dim::detail::ServiceEntry entry;
  entry.format = "I";
  entry.bound = &value;
  ServerCore::instance().addService(name_, std::move(entry));
}

DimService::~DimService() { ServerCore::instance().removeService(name_); }

void DimService::updateService(const void* address, int size) {
  ServerCore::instance().updateService(name_, address, size);
}

void DimService::updateService() { ServerCore::instance().republish(name_); }

DimCommand::DimCommand(const char* name, const char* format) : name_(name == nullptr ? "" : name) {
  ServerCore::instance().addCommand(name_, format == nullptr ? "" : format, this);
}

DimCommand::~DimCommand() { ServerCore::instance().removeCommand(name_, this); }
