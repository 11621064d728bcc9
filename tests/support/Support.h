// Test fixtures on real parts: temporary folders, child processes, and a private mosquitto
// broker on a free loopback port. Not thread-safe; use from the test's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

//! Sets the environment variables for a scope (for what reads DIM_* or CONDITIONS_* itself),
//! then puts back what was there, or nothing.
class ScopedEnv {
 public:
  explicit ScopedEnv(const Env& vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old == nullptr ? std::nullopt : std::optional<std::string>(old);
      setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

//! vars read as an environment (dim::Settings::fromEnv(environment) and the like): what a test
//! hands to code it drives in-process, the process's own environment left alone.
inline std::function<const char*(const char*)> environmentOf(Env vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    const auto found = vars.find(name);
    return found == vars.end() ? nullptr : found->second.c_str();
  };
}

//! Folder of the built executables.
std::string binDir();

//! A fresh folder, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

//! Reads a whole file ("" when it cannot be read).
std::string readFile(const std::string& path);
//! Writes bytes to a file, replacing it.
void writeFile(const std::string& path, const std::string& bytes);
//! How many times what occurs in text (overlapping occurrences counted).
std::size_t count(const std::string& text, const std::string& what);

//! A child process whose stdout and stderr go to files; killed (SIGKILL) at destruction.
class Process {
 public:
  //! quiet: standard output goes to /dev/null instead of a file.
  Process(const std::vector<std::string>& argv, const Env& env = {}, const std::string& input = "",
          bool quiet = false);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  //! Sends a signal (not an error if the process is gone).
  void signal(int sig);
  //! Waits for the exit; the exit status (128+signal when killed), or nothing on timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  bool running();
  std::string out() const { return readFile(outPath_); }
  std::string err() const { return readFile(errPath_); }
  //! Waits until stdout holds text; false on timeout or exit.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s);
  bool waitForError(const std::string& text, std::chrono::milliseconds timeout = 10s);

 private:
  TempDir dir_;
  std::string outPath_, errPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct Result {
  int status;
  std::string out;
  std::string err;
};

//! Runs a command to its end (killed after timeout, status 137 then).
Result run(const std::vector<std::string>& argv, const Env& env = {}, const std::string& input = "",
           std::chrono::milliseconds timeout = 30s);

//! A tool's run(argc, argv, out, err).
using ToolMain = int (*)(int, char**, std::ostream&, std::ostream&);
//! Runs a tool in this process with args after its name; its status and what it wrote.
Result runTool(ToolMain tool, const std::string& name, const std::vector<std::string>& args);

//! A free TCP port on 127.0.0.1.
int freePort();

//! A private mosquitto on 127.0.0.1 and a free port, with its own configuration.
class Broker {
 public:
  //! extraConfig is appended to the listener's configuration (e.g. password_file lines).
  explicit Broker(const std::string& extraConfig = "allow_anonymous true\n");
  //! A broker with a whole configuration of its own, in which "%PORT%" stands for its port.
  static std::unique_ptr<Broker> withConfig(const std::string& config);
  ~Broker();
  int port() const { return port_; }
  //! The broker process (-1 while stopped).
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  //! Its log so far (stderr, where mosquitto writes it).
  std::string log() const { return process_ ? process_->err() : ""; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  //! The environment that points the publish/subscribe layer at this broker.
  Env env() const;
  //! Stops it (SIGKILL when hard) and waits for the exit.
  void stop(bool hard = false);
  //! Starts it again on the same port.
  void start();
  const TempDir& dir() const { return dir_; }
  //! Common mosquitto_sub/pub arguments for this broker: -h, -p.
  std::vector<std::string> clientArgs() const;

 private:
  struct Whole {};
  Broker(Whole, const std::string& config);
  TempDir dir_;
  int port_;
  std::string config_;
  std::unique_ptr<Process> process_;
};

//! Reads the retained value of a topic with mosquitto_sub; nothing when none arrives in time.
std::optional<std::string> retained(const Broker& broker, const std::string& topic,
                                    std::chrono::seconds timeout = 3s);

//! The resident memory of a process, KiB (-1 when unknown).
long residentKiB(pid_t pid);
//! The most resident memory the process has had, in KiB (VmHWM).
long peakResidentKiB(pid_t pid);

//! Polls pred every 20 ms until it holds or the timeout passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

}  // namespace testing_support
