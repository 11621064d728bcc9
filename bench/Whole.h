// Helpers of the whole-process benchmarks: figures, a raw MQTT subscriber that notes when the
// server's lists arrive, and the broker round trip.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conditions/CommandPayload.h"

struct mosquitto;

namespace dim {
class Client;
}

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d);
std::string fmt(const char* f, double v);
double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);
//! The median of some runs and their extremes.
struct Spread {
  double median, min, max;
};
Spread spread(const std::vector<double>& v);
//! "median (min to max)", each printed with f after scaling.
std::string show(const char* f, const Spread& s, double scale = 1);
//! Entries in a list of NUL-ended entries.
std::size_t entries(const std::string& list);
//! The peak resident memory of a process (VmHWM), in MiB.
double peakMiB(int pid);

//! A child process started with posix_spawn, its standard output to a file, or with outFile
//! kToPipe to a pipe that a thread of this process reads and throws away (as a log collector
//! such as journald would read it).
class Child {
 public:
  static constexpr const char* kToPipe = "|";
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& outFile);
  ~Child();
  int pid() const { return pid_; }
  //! Waits for the exit (blocking); the exit status.
  int wait();
  void kill();

 private:
  int pid_ = -1;
  bool done_ = false;
  std::thread reader_;  // drains the pipe
};

//! The environment of this process with the given variables ("K=V") added or replaced.
std::vector<std::string> environment(const std::vector<std::string>& extra);

//! Follows the two lists of one topic prefix, from before the server starts.
class ListWatcher {
 public:
  ListWatcher(int port, const std::string& prefix);
  ~ListWatcher();
  //! Waits until pred(folders, conditions) holds; false after the timeout.
  bool waitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
               std::chrono::seconds timeout = std::chrono::seconds(600));

 private:
  mosquitto* mosq_;
  std::string prefix_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string folders_, conditions_;
};

//! Awaited commands (each sender waits for its answer before its next) from every client at
//! once, count in all, command(c, i) the i-th of sender c; commands per second. Throws when one
//! is not stored.
double awaitedRate(std::vector<std::unique_ptr<dim::Client>>& clients, int count,
                   const std::function<cond::CommandPayload(int, int)>& command);

//! The median round trip of a QoS 1 message through the broker on port.
double roundTrip(int port, int samples);

//! The network-and-store baseline of the commands: a libmosquitto subscriber (MQTT 5, QoS 1, a
//! persistent session of its own client id) on the command topic of a prefix, that decodes each
//! command, stores it with RawStore in one durable transaction, and lets libmosquitto
//! acknowledge it after the callback. Subscribed when constructed; disconnect() leaves the
//! session to queue commands at the broker, connect() takes it up again.
class StoreSubscriber {
 public:
  StoreSubscriber(int port, const std::string& prefix, const std::string& file);
  ~StoreSubscriber();
  StoreSubscriber(const StoreSubscriber&) = delete;
  StoreSubscriber& operator=(const StoreSubscriber&) = delete;
  void connect();
  void disconnect();
  //! Waits until count commands in all have been stored; false after the timeout.
  bool waitStored(long count, std::chrono::seconds timeout = std::chrono::seconds(600));

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace bench
