// Helpers of the whole-process benchmarks: figures, a raw MQTT subscriber that notes when the
// server's lists arrive, and the broker round trip.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

namespace bench {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d);
std::string fmt(const char* f, double v);
double median(std::vector<double> v);
double percentile(std::vector<double> v, double p);
//! Entries in a list of NUL-ended entries.
std::size_t entries(const std::string& list);
//! The peak resident memory of a process (VmHWM), in MiB.
double peakMiB(int pid);

//! A child process started with posix_spawn, its standard output to a file.
class Child {
 public:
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

//! The median round trip of a QoS 1 message through the broker on port.
double roundTrip(int port, int samples);

}  // namespace bench
