#include "Support.h"

#include "Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace testing_support {

std::string binDir() {
  return CONDITIONS_BIN_DIR;
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "cond-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports a file system error there instead of throwing out of
  // the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Stepping by one finds overlaps: "aa" occurs twice in "aaa". An empty what matches at each
  // position and at the end, so "ab" gives 3.
  for (std::size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
    ++n;
  return n;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here too, as the stream then stays in its failed state.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// The paths are built from dir_, which must therefore stay declared before them in the class.
Process::Process(const std::vector<std::string>& argv, const Env& env, const std::string& input,
                 bool quiet)
    : outPath_(quiet ? "/dev/null" : dir_.file("stdout")), errPath_(dir_.file("stderr")) {
  // Input comes from a file, so the child meets end of file after it and the parent never blocks
  // feeding a pipe.
  const std::string inPath = dir_.file("stdin");
  writeFile(inPath, input);
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    // Inherited entries that env overrides are left out, so that no variable appears twice in the
    // child's environment.
    if (env.count(key) == 0) envStrings.push_back(entry);
  }
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // These arrays point into argv and envStrings, which must not change until the exec. They are
  // built before the fork, leaving the child little to do but open its files and exec.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A process group of its own keeps signals sent to the tests' group, such as Ctrl-C in a
    // terminal, from reaching the child.
    setpgid(0, 0);
    const int in = open(inPath.c_str(), O_RDONLY);
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | (quiet ? 0 : O_TRUNC), 0644);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Takes args[0] as a path and returns only on failure; the next call then looks the name up on
    // the PATH.
    execve(args[0], args.data(), envp.data());
    execvpe(args[0], args.data(), envp.data());
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    // Leaves without running the exit handlers and static destructors copied from the parent,
    // which could remove things the tests still use.
    _exit(127);
  }
}

Process::~Process() {
  // Kills and then reaps, so that no zombie is left behind.
  if (!status_) {
    signal(SIGKILL);
    wait(5s);
  }
}

void Process::signal(int sig) {
  // Once status_ is set the child has been reaped and the system may give its pid to another
  // process, so nothing is sent.
  if (!status_ && pid_ > 0) ::kill(pid_, sig);
}

// A child can be reaped only once, so its status is kept in status_ and later calls return it at
// once. The state is polled before the clock is checked: a zero timeout still looks once.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    const pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

bool Process::running() {
  // This also reaps a child that has exited and records its status.
  return !wait(0ms).has_value();
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  // The wait ends early when the child exits. The output is then read once more, because the text
  // may have been written between the last look and the exit.
  return eventually([&] { return out().find(text) != std::string::npos || !running(); }, timeout) &&
         out().find(text) != std::string::npos;
}

bool Process::waitForError(const std::string& text, std::chrono::milliseconds timeout) {
  return eventually([&] { return err().find(text) != std::string::npos || !running(); }, timeout) &&
         err().find(text) != std::string::npos;
}

Result run(const std::vector<std::string>& argv, const Env& env, const std::string& input,
           std::chrono::milliseconds timeout) {
  Process p(argv, env, input);
  auto status = p.wait(timeout);
  if (!status) {
    // The signal goes to the command itself, not to processes it started. Output written up to
    // then is still returned.
    p.signal(SIGKILL);
    status = p.wait(5s);
  }
  return {status.value_or(137), p.out(), p.err()};
}

Result runTool(ToolMain tool, const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> strings{name};
  strings.insert(strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only when strings is complete, since growing it could move the characters.
  // The closing null is not counted in argc.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::ostringstream out, err;
  const int status = tool(static_cast<int>(strings.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

namespace {
// Whether a loopback port can be bound now.
bool bindable(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopbackAddress(port);
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// A port free now, which another test may also have been given, taken below the kernel's
// ephemeral range: a port of that range is also the source port of outgoing connections, and
// on a machine churning through them (tens of thousands in TIME-WAIT) one can take it between
// the pick and a broker's or PostgreSQL's bind.
int unboundPort() {
  thread_local std::mt19937 random(std::random_device{}());
  int ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral;
  if (ephemeral > 4096) {
    std::uniform_int_distribution<int> below(std::max(1024, ephemeral - 12000), ephemeral - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int port = below(random);
      if (bindable(port)) return port;
    }
  }
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopbackAddress(0);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Claims a port for this process's lifetime with a lock on a file named after it, so that no
// other test process takes it while this one's broker is stopped or restarting (a server or
// client of this test would then reconnect to another test's broker). The kernel drops the
// lock when the process ends, however it ends.
bool claim(int port) {
  static std::mutex m;
  static std::set<int> mine;
  std::lock_guard<std::mutex> lock(m);
  if (mine.count(port) != 0) return false;  // handed out here before, perhaps stopped now
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "conditions-test-ports";
  std::filesystem::create_directories(dir);
  const int fd = open((dir / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no claims possible here: take the port as the kernel gave it
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  mine.insert(port);  // the descriptor stays open, holding the lock, until the process ends
  return true;
}
}  // namespace

int freePort() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const int port = unboundPort();
    if (claim(port)) return port;
  }
  throw std::runtime_error("no loopback port that no other test holds");
}

namespace {
// On 127.0.0.1 or ::1.
bool accepting(int port) {
  if (const int fd = connectToLoopback(port); fd >= 0) {
    close(fd);
    return true;
  }
  const int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr6{};
  addr6.sin6_family = AF_INET6;
  addr6.sin6_addr = in6addr_loopback;
  addr6.sin6_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd6 >= 0 && connect(fd6, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6) == 0;
  if (fd6 >= 0) close(fd6);
  return ok;
}
}  // namespace

// extraConfig passes through the same replacement, so "%PORT%" works in it too.
Broker::Broker(const std::string& extraConfig)
    : Broker(Whole{},
             "per_listener_settings false\npersistence false\nset_tcp_nodelay true\n"
             "max_queued_messages 100000000\n"
             "listener %PORT% 127.0.0.1\n" +
                 extraConfig) {}

Broker::Broker(Whole, const std::string& config) : port_(freePort()) {
  config_ = dir_.file("mosquitto.conf");
  std::string text = config;
  // Replaces each occurrence, 6 being the length of "%PORT%". The search can start over every time
  // because the digits put in never form the placeholder again.
  for (std::size_t at; (at = text.find("%PORT%")) != std::string::npos;) {
    text.replace(at, 6, std::to_string(port_));
  }
  writeFile(config_, text);
  start();
}

std::unique_ptr<Broker> Broker::withConfig(const std::string& config) {
  return std::unique_ptr<Broker>(new Broker(Whole{}, config));
}

Broker::~Broker() {
  stop(true);
}

void Broker::start() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    process_ = std::make_unique<Process>(std::vector<std::string>{"mosquitto", "-c", config_});
    // An accepting port is not enough: another process could be answering on it while this
    // mosquitto has already failed to bind and exited.
    if (eventually([&] { return accepting(port_) || !process_->running(); }, 10s) &&
        process_->running()) {
      return;
    }
    std::this_thread::sleep_for(200ms);  // the port may still be held by the previous instance
  }
  throw std::runtime_error("mosquitto did not start: " + process_->err());
}

void Broker::stop(bool hard) {
  if (!process_) return;
  process_->signal(hard ? SIGKILL : SIGTERM);
  // After SIGTERM the broker has 10 s to shut down; if it is still there, the reset below kills it
  // through Process's destructor.
  process_->wait(10s);
  process_.reset();
}

Env Broker::env() const {
  return {{"DIM_BROKER", address()}, {"DIM_TOPIC_PREFIX", "dim"}};
}

std::vector<std::string> Broker::clientArgs() const {
  return {"-h", "127.0.0.1", "-p", std::to_string(port_)};
}

namespace {
long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // field includes the colon and must start the line. From "VmRSS:    5120 kB", std::stol skips
    // the blanks and stops at the unit, giving 5120.
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}
}  // namespace

long residentKiB(pid_t pid) {
  return statusKiB(pid, "VmRSS:");
}

long peakResidentKiB(pid_t pid) {
  return statusKiB(pid, "VmHWM:");
}

std::optional<std::string> retained(const Broker& broker, const std::string& topic,
                                    std::chrono::seconds timeout) {
  std::vector<std::string> args{"mosquitto_sub"};
  for (const auto& a : broker.clientArgs()) args.push_back(a);
  // -C 1 exits after one message, -N adds no newline, so the output is exactly the payload, and -W
  // exits with an error when the time is up.
  for (const std::string a : {"-t", topic.c_str(), "-C", "1", "-N", "--retained-only", "-W"})
    args.push_back(a);
  args.push_back(std::to_string(timeout.count()));
  // Five seconds more than mosquitto_sub's own limit, so that it normally ends by itself instead
  // of being killed.
  const Result r = run(args, {}, "", timeout + 5s);
  if (r.status != 0) return std::nullopt;
  return r.out;
}

}  // namespace testing_support
