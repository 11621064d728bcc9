// Publishing services and taking commands on the network, under one server name per process.
// Buffer services publish from the caller's buffer, which must stay as it is until the next
// update (no copy of a value of tens of megabytes is kept); commands are handed to
// commandHandler one at a time on a thread of the layer's (never the caller's), or, for a
// command with a batch limit, those already waiting to batchHandler together. Every function
// here may be called from any thread. Wire format: docs/wire-protocol.md.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dim/Settings.h"

//! A retained message of the server's own beside its services, such as one folder's current
//! object: the layer keeps no copy, so the program publishes it again when asked (a pass).
struct DimRetained {
  std::string topic;         //!< below "<prefix>/", e.g. "objects/0/A/B"; no '+', '#' or NUL
  std::string_view payload;  //!< the bytes, valid during the call only
  std::vector<std::pair<std::string, std::string>> properties = {};  //!< MQTT 5 user properties
  bool utf8 = false;  //!< MQTT 5 payload format indicator 1: the payload is UTF-8 text
  //! False for a message of the moment (not retained, still QoS 1 and in order): publishRetained
  //! only, never in a pass.
  bool retain = true;
};

//! Where one pass of retained messages goes (DimServer::setRetainedPass): the brokers that need
//! all of them. Used by the pass's thread only.
class DimRetainedSink {
 public:
  virtual ~DimRetainedSink() = default;
  //! Blocks until every broker of the pass has room for more (a window of unanswered messages
  //! not yet full); false when none of them is linked any more or the server stops: the pass
  //! should end (it runs again for a broker linked again). Call it holding no lock.
  virtual bool waitForRoom() = 0;
  //! Queues message, retained at QoS 1, on the pass's brokers that are linked; never blocks.
  virtual void publish(const DimRetained& message) = 0;
};

//! The process's server: one start per process.
class DimServer {
 public:
  //! Connects to the brokers of settings (bounded by the connect timeout), publishes every
  //! service and the presence record, subscribes every command, checks that the broker took them
  //! all, and returns; the layer serves on its own threads from then on. Throws
  //! dim::ConfigError (settings validated first), dim::BrokerError (also when the broker refuses
  //! a publish or subscription: check its ACL), or dim::NameHeld (a NameError) when another live
  //! server holds the name on one of the brokers. Should another server of this name take the
  //! name over later, this process prints so on stderr and ends with status 1. With several
  //! brokers in settings.brokers, it links to each of them: services, presence record and a
  //! command session on every one, commands from all handled one at a time, and each answer sent
  //! on the broker its command came on. A broker down at the start (or lost later) is reported
  //! on stderr and linked when it answers, without stopping the others; the start fails only
  //! when none can be used, naming each one's failure.
  static void start(const char* name, const dim::Settings& settings);
  //! With settings.standby, while a live server holds name: says on stdout that this one stands
  //! by and waits (nothing published) until the name is free (last will, expiry or clean stop),
  //! then returns; returns at once without standby or when the name is free. Call it before
  //! building the values start() publishes.
  static void waitForName(const char* name, const dim::Settings& settings);
  //! Clears the presence record and disconnects; not an error if never started.
  static void stop();
  //! The largest service value the network carries: MQTT's limit, or less when the broker
  //! announced a maximum packet size at its last connection (room for the topic and properties
  //! taken off). Larger values cannot be published.
  static std::size_t largestValue();
  //! True while the server runs and each broker's values link's network thread comes round its
  //! loop in time (also while it waits to reconnect): the layer's liveness, for a watchdog.
  static bool turning();
  //! The password file (Settings::passwordFile) is read again for each link's next
  //! connection; the links up now keep theirs. Not an error if not started.
  static void reloadCredentials();
  //! Sets what the presence record carries as "status": provider returns a JSON object's text.
  //! It is called before the start's record and before every refresh, on the layer's threads,
  //! with no lock of the layer's held; it must not call the layer.
  static void setStatusProvider(std::function<std::string()> provider);
  //! Says that the status changed: the presence record is refreshed within a second (at most
  //! once a second), not only at the next refresh.
  static void statusChanged();
  //! Queues message, retained at QoS 1, on every broker linked now, after everything published
  //! before it (an answer sent after this call goes out after it); never blocks. Does nothing
  //! before the start or after stop(). Throws dim::Error for a topic with '+', '#' or NUL.
  static void publishRetained(const DimRetained& message);
  //! Sets the pass that publishes every retained message of the program's (set before start()):
  //! the layer runs it on a thread of its own once the server has started, for every broker,
  //! and again for a broker whose values link comes back (a broker restarted may have lost
  //! them). Passes run one at a time; stop() ends the one running (waitForRoom then returns
  //! false) and waits for it. An exception from the pass is reported on stderr.
  static void setRetainedPass(std::function<void(DimRetainedSink&)> pass);
  //! Asks for a pass on every broker linked now (the program's retained messages may all have
  //! changed); does nothing while the server does not run.
  static void republishRetained();
};

//! A published value: a buffer service, or an integer service with format "I".
class DimService {
 public:
  //! A buffer service; a null address with size 0 means no data yet. Keeps the address, not a
  //! copy: the bytes must stay valid and unchanged until the next update or the service's end.
  //! Throws dim::NameError for an invalid or taken name.
  DimService(const char* name, const char* format, const void* address, int size);
  //! An integer service bound to value, which must outlive the service.
  DimService(const char* name, int& value);
  //! Withdraws the service (its retained value and its entry in the presence record).
  virtual ~DimService();
  DimService(const DimService&) = delete;
  DimService& operator=(const DimService&) = delete;

  //! Points the service at size bytes at address, published from there at once when the server
  //! runs (and again after a reconnection), held until the start otherwise. The bytes must stay
  //! valid and unchanged until the next update or the service's end: free the previous buffer
  //! only after this call.
  void updateService(const void* address, int size);
  //! As updateService(address, size), and these MQTT 5 user properties go with this value and
  //! every later publish of it (until the next update that gives others).
  void updateService(const void* address, int size,
                     std::vector<std::pair<std::string, std::string>> properties);
  //! Publishes the current value again (an integer service's bound integer as it is now).
  void updateService();
  const std::string& getName() const { return name_; }

 private:
  std::string name_;
};

//! A command that clients send; override commandHandler to act on it.
class DimCommand {
 public:
  //! Registers the command; throws dim::NameError for an invalid or taken name. maxSize, when
  //! not 0, is the largest payload the command takes: the broker is told to drop larger ones
  //! (announced at the start, for every command of the process).
  DimCommand(const char* name, const char* format, std::size_t maxSize = 0);
  virtual ~DimCommand();
  DimCommand(const DimCommand&) = delete;
  DimCommand& operator=(const DimCommand&) = delete;

  //! Called once per command received, on the layer's command thread, never two at a time.
  virtual void commandHandler() {}
  //! Lets the layer hand up to most deliveries of this command at once to batchHandler (1, the
  //! default: one at a time). Read at DimServer::start; throws dim::ConfigError for 0 or more
  //! than kMostBatched.
  void setBatchLimit(std::size_t most);
  std::size_t batchLimit() const { return batchLimit_; }
  static constexpr std::size_t kMostBatched = 1024;
  //! Called with the deliveries of one batch (batchSize() of them): those already waiting on one
  //! broker's command link when the first was read, up to the batch limit, in their order; on
  //! the layer's command thread, never beside another handler. The broker's copy of each is
  //! acknowledged only once this returns. The default runs commandHandler for each in turn.
  virtual void batchHandler();
  //! How many deliveries the batch being handled holds (1 outside batchHandler).
  std::size_t batchSize() const { return batch_.empty() ? 1 : batch_.size(); }
  //! In batchHandler: makes delivery i the one that getData, getSize, getSender, answerWanted
  //! and answer refer to (0 at the call).
  void selectCommand(std::size_t i);
  //! The received bytes, followed by one NUL not counted in getSize(); valid during the handler
  //! (the buffer is released when it returns).
  void* getData() { return data_.data(); }
  //! The number of bytes received.
  int getSize() const { return static_cast<int>(data_.size()) - 1; }
  const std::string& getName() const { return name_; }
  //! The sender's user name as the broker vouched for it, during the handler; "" when the
  //! broker names none (a broker without logins).
  const std::string& getSender() const { return sender_; }
  //! True during the handler when the sender asked for answers at one of its own reply topics.
  bool answerWanted() const { return !replyTopic_.empty(); }
  //! Sends json (a JSON object) to the sender of the command being handled: QoS 1, not
  //! retained, its correlation data copied. Does nothing when no answer was asked for; may be
  //! called several times during the handler, never after it. Answers go out after everything
  //! the handler published before them.
  void answer(const std::string& json);

 private:
  friend class DimCommandAccess;
  std::string name_;
  std::size_t maxSize_ = 0;
  std::vector<char> data_ = std::vector<char>(1, '\0');
  std::string sender_, replyTopic_;  // of the command being handled
  std::optional<std::string> correlation_;
  // A batch's other deliveries: the selected one's fields are in the members above meanwhile.
  struct Delivery {
    std::vector<char> data;
    std::string sender, replyTopic;
    std::optional<std::string> correlation;
  };
  std::vector<Delivery> batch_;
  std::size_t selected_ = 0;
  std::size_t batchLimit_ = 1;
};

//! A request clients call on "<prefix>/rpc/<name>", answered to the caller alone. Requests are
//! never kept for an absent server (they come on the values link's clean session); they are
//! served on the request's own worker threads, never the command thread, so a slow one delays
//! no command. Callers that ask no answer at one of their own reply topics are not
//! served. Registered for the whole life of the object.
class DimRpc {
 public:
  //! Makes the answer (a JSON object) to one request; sender as in DimCommand::getSender().
  using Handler = std::function<std::string(const std::string& request, const std::string& sender)>;
  //! Registers the request; throws dim::NameError for an invalid or taken name. At most
  //! queueLimit requests wait, shared by their senders: served a sender at a time in turn, and,
  //! once full, the sender who holds the most gives up its newest for another sender's
  //! request; busyAnswer goes at once to the request turned away. A request longer
  //! than maxSize bytes reaches the handler cut to maxSize + 1 bytes (so that it can refuse
  //! it without the queue holding it whole). The handler runs on workers threads of the
  //! request's own (at least one), as many requests at once, until the destructor has returned;
  //! each sender's answers go out in the order its requests came.
  DimRpc(const char* name, Handler handler, std::size_t queueLimit, std::string busyAnswer,
         std::size_t maxSize, std::size_t workers = 1);
  //! Withdraws the request and waits for the requests being served, if any; queued ones are
  //! dropped unanswered.
  ~DimRpc();
  DimRpc(const DimRpc&) = delete;
  DimRpc& operator=(const DimRpc&) = delete;
  const std::string& getName() const { return name_; }

  struct Queue;  // the worker's queue and thread (src/Requests.h)

 private:
  std::string name_;
  std::unique_ptr<Queue> queue_;
};
