// The public classes of DimServer.h, each a thin front of the process's server core
// (ServerCore.h), which does the work.
#include <memory>

#include "NameWatch.h"
#include "Requests.h"
#include "ServerCore.h"
#include "dim/DimServer.h"
#include "dim/Exception.h"

using dim::detail::ServerCore;

// The workers start with the queue, before the name is registered, but nothing reaches them until
// addRpc has returned. If addRpc throws, destroying queue_ joins them again.
DimRpc::DimRpc(const char* name, Handler handler, std::size_t queueLimit, std::string busyAnswer,
               std::size_t maxSize, std::size_t workers)
    : name_(name == nullptr ? "" : name),
      queue_(std::make_unique<Queue>(
          name_, std::move(handler), queueLimit, std::move(busyAnswer), maxSize,
          [](const dim::detail::Route& r, const std::string& json) {
            // The broker comes from the route, not from the core's answerBroker_, which follows
            // commands and may have changed by the time a worker answers.
            ServerCore::instance().answerOn(r.broker, r.replyTopic, r.correlation, json);
          },
          workers)) {
  ServerCore::instance().addRpc(name_, queue_.get());
}

// The name goes first, so that no request can be pushed any more; queue_ is destroyed after this
// body and joins its workers with the core's mutex free, which an answer still being sent needs.
DimRpc::~DimRpc() {
  ServerCore::instance().removeRpc(name_, queue_.get());
}

void DimServer::start(const char* name, const dim::Settings& settings) {
  ServerCore::instance().start(name == nullptr ? "" : name, settings);
}
void DimServer::waitForName(const char* name, const dim::Settings& settings) {
  dim::detail::waitForName(name == nullptr ? "" : name, settings);
}
void DimServer::publishRetained(const DimRetained& message) {
  ServerCore::instance().publishRetained(message);
}
void DimServer::setRetainedPass(std::function<void(DimRetainedSink&)> pass) {
  ServerCore::instance().setRetainedPass(std::move(pass));
}
void DimServer::republishRetained() {
  ServerCore::instance().republishRetained();
}
void DimServer::stop() {
  ServerCore::instance().stop();
}
std::size_t DimServer::largestValue() {
  return ServerCore::instance().largestValue();
}
bool DimServer::turning() {
  return ServerCore::instance().turning();
}
void DimServer::reloadCredentials() {
  ServerCore::instance().reloadCredentials();
}
void DimServer::statusChanged() {
  ServerCore::instance().presence().changed();
}
void DimServer::setStatusProvider(std::function<std::string()> provider) {
  ServerCore::instance().presence().setProvider(std::move(provider));
}

DimService::DimService(const char* name, const char* format, const void* address, int size)
    : name_(name == nullptr ? "" : name) {
  // Checked before the cast to size_t, which would turn -1 into a huge size. A null address with
  // size 0 is allowed and makes an empty service.
  if (size < 0 || (size > 0 && address == nullptr)) {
    throw dim::Error("service '" + name_ + "': created with a negative size or a null address");
  }
  dim::detail::ServiceEntry entry;
  entry.format = format == nullptr ? "" : format;
  // Only the address is kept: the buffer must stay valid until an update names another one or the
  // service is destroyed.
  entry.data = static_cast<const char*>(address);
  entry.size = static_cast<std::size_t>(size);
  ServerCore::instance().addService(name_, std::move(entry));
}

DimService::DimService(const char* name, int& value) : name_(name == nullptr ? "" : name) {
  dim::detail::ServiceEntry entry;
  entry.format = "I";
  // With bound set the service never counts as empty, though its size is 0. The integer must
  // outlive the service.
  entry.bound = &value;
  ServerCore::instance().addService(name_, std::move(entry));
}

DimService::~DimService() {
  ServerCore::instance().removeService(name_);
}

// The null pointer keeps the properties of the last update that gave some; the overload below
// replaces them, an empty list clearing them.
void DimService::updateService(const void* address, int size) {
  ServerCore::instance().updateService(name_, address, size, nullptr);
}

void DimService::updateService(const void* address, int size,
                               std::vector<std::pair<std::string, std::string>> properties) {
  ServerCore::instance().updateService(name_, address, size, &properties);
}

// For a value changed in place: the integer, or the buffer last given, is published again. Before
// the start it does nothing.
void DimService::updateService() {
  ServerCore::instance().republish(name_);
}

DimCommand::DimCommand(const char* name, const char* format, std::size_t maxSize)
    : name_(name == nullptr ? "" : name), maxSize_(maxSize) {
  ServerCore::instance().addCommand(name_, format == nullptr ? "" : format, this);
}

// Waits for a running handler of this command to return, except on the thread that runs the
// handler, which would wait for itself.
DimCommand::~DimCommand() {
  ServerCore::instance().removeCommand(name_, this);
}

// The core sends this to the broker of the command it took last, so an answer belongs inside the
// handler.
void DimCommand::answer(const std::string& json) {
  if (replyTopic_.empty()) return;
  ServerCore::instance().answer(replyTopic_, correlation_, json);
}
