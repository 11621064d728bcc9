// Publishing services and taking commands on the network, under one server name per process.
// Services hold a copy of their last value; commands are handed to commandHandler one at a time
// on a thread of the layer's (never the caller's). Every function here may be called from any
// thread. Wire format: docs/wire-protocol.md.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

//! The process's server: one start per process.
class DimServer {
 public:
  //! Connects (bounded by the connect timeout), publishes every service and the presence record,
  //! subscribes every command, and returns; the layer serves on its own threads from then on.
  //! Throws dim::ConfigError, dim::BrokerError, or dim::NameError when another live server holds
  //! the name.
  static void start(const char* name);
  //! Clears the presence record and disconnects; not an error if never started.
  static void stop();
};

//! A published value: a buffer service, or an integer service with format "I".
class DimService {
 public:
  //! A buffer service; a null address with size 0 means no data yet. Copies the bytes.
  //! Throws dim::NameError for an invalid or taken name.
  DimService(const char* name, const char* format, const void* address, int size);
  //! An integer service bound to value, which must outlive the service.
  DimService(const char* name, int& value);
  //! Withdraws the service (its retained value and its entry in the presence record).
  virtual ~DimService();
  DimService(const DimService&) = delete;
  DimService& operator=(const DimService&) = delete;

  //! Takes a copy of size bytes at address (the caller may free them on return); published at
  //! once when the server runs, held until the start otherwise.
  void updateService(const void* address, int size);
  //! Publishes the current value again (an integer service's bound integer as it is now).
  void updateService();
  const std::string& getName() const { return name_; }

 private:
  std::string name_;
};

//! A command that clients send; override commandHandler to act on it.
class DimCommand {
 public:
  //! Registers the command; throws dim::NameError for an invalid or taken name.
  DimCommand(const char* name, const char* format);
  virtual ~DimCommand();
  DimCommand(const DimCommand&) = delete;
  DimCommand& operator=(const DimCommand&) = delete;

  //! Called once per command received, on the layer's command thread, never two at a time.
  virtual void commandHandler() {}
  //! The received bytes, followed by one NUL not counted in getSize(); valid during the handler.
  void* getData() { return data_.data(); }
  //! The number of bytes received.
  int getSize() const { return static_cast<int>(data_.size()) - 1; }
  const std::string& getName() const { return name_; }

 private:
  friend class DimCommandAccess;
  std::string name_;
  std::vector<char> data_ = std::vector<char>(1, '\0');
};
