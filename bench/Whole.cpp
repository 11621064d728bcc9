/*
 * Runs child processes and MQTT clients for the benchmarks and turns their timings into figures. A
 * child is started, optionally drained through a pipe, and reaped exactly once. The MQTT helpers
 * set their callbacks before starting libmosquitto's loop thread; the callbacks change shared
 * state under a mutex and wake the callers that wait on it. Commands are measured either by client
 * threads that await each answer, or by a subscriber that writes them to the database through
 * RawStore.
 */
#include "Whole.h"

#include "Baseline.h"
#include "conditions/CommandPayload.h"
#include "dim/Client.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string fmt(const char* f, double v) {
  // f has to take exactly one double; a result beyond 63 characters is cut.
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Works on a copy, since sorting would disturb the caller's order. An even count gives the upper
// middle value: 1, 2, 3, 4 gives 3. At least one value is needed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Spread spread(const std::vector<double>& v) {
  return {median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

// With "%.0f" and scale 1000, the seconds 0.002, 0.001 and 0.004 print as "2 (1 to 4)".
std::string show(const char* f, const Spread& s, double scale) {
  return fmt(f, s.median * scale) + " (" + fmt(f, s.min * scale) + " to " + fmt(f, s.max * scale) +
         ")";
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  // Of 10 values, p = 0.5 takes index 5, and p = 1 would take index 10, which is held to 9. An
  // empty v has no last index to hold to.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::size_t entries(const std::string& list) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), '\0'));
}

double peakMiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The kernel gives the figure in kB, so 20480 becomes 20. The number parser skips the blanks
    // before it and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  // Also the answer when the process is gone and its status file cannot be opened.
  return -1;
}

// argv[0] has to be a path, as posix_spawn does not search PATH, and env is the child's whole
// environment, not an addition to ours.
Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& outFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipeFds[2] = {-1, -1};
  if (outFile == kToPipe) {
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy made at descriptor
    // 1, which stays open across the exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  std::vector<char*> args, envp;
  // The pointers lead into the caller's strings, which outlast the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our copy of the write end has to go, or the reader would never see the end of the pipe.
  if (pipeFds[1] >= 0) close(pipeFds[1]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  if (pipeFds[0] >= 0) {
    const int in = pipeFds[0];
    // Reading on keeps the child from blocking on a full pipe. The thread owns the read end and
    // closes it.
    reader_ = std::thread([in] {
      char buf[65536];
      while (read(in, buf, sizeof buf) > 0) {
      }
      close(in);
    });
  }
}

Child::~Child() {
  // Killing also reaps the child and joins the reader; destroying a thread that is still joinable
  // would end this program.
  if (!done_) kill();
}

int Child::wait() {
  int status = 0;
  waitpid(pid_, &status, 0);
  done_ = true;
  if (reader_.joinable()) reader_.join();  // the pipe's end: the process has exited
  // A death by signal is reported as shells do it: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::kill() {
  // Once reaped, the pid may belong to another process, so no signal is sent to it.
  if (done_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The key keeps its "=", so an extra "PATH=/bin" replaces PATH but leaves PATHEXT alone.
    const std::string key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.rfind(key, 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

ListWatcher::ListWatcher(int port, const std::string& prefix) : prefix_(prefix) {
  mosquitto_lib_init();
  mosq_ = mosquitto_new(nullptr, true, this);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(mosq_, [](mosquitto*, void* obj, const mosquitto_message* msg) {
    auto* self = static_cast<ListWatcher*>(obj);
    const std::string topic = msg->topic;
    // The payload is only valid during the callback. Each new publication replaces the bytes of
    // the one before.
    const std::string bytes(static_cast<const char*>(msg->payload),
                            static_cast<std::size_t>(msg->payloadlen));
    std::lock_guard lock(self->m_);
    if (topic == self->prefix_ + "/services/FOLDERS_SERVICE") self->folders_ = bytes;
    if (topic == self->prefix_ + "/services/CONDITIONS_SERVICE") self->conditions_ = bytes;
    self->cv_.notify_all();
  });
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("cannot connect to the benchmark broker");
  }
  mosquitto_loop_start(mosq_);
  int mid = 0;
  mosquitto_subscribe(mosq_, &mid, (prefix + "/services/FOLDERS_SERVICE").c_str(), 0);
  mosquitto_subscribe(mosq_, &mid, (prefix + "/services/CONDITIONS_SERVICE").c_str(), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // subscribed before the server
}

ListWatcher::~ListWatcher() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

// pred is tried at once and again after each wake-up, with the mutex held, so it must be quick and
// must not call back into this watcher.
bool ListWatcher::waitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                          std::chrono::seconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return pred(folders_, conditions_); });
}

// Each client gets a thread of its own and an equal share, rounded down: count 100 over 3 clients
// sends 33 each, and the rate is worked out from 99. There has to be at least one client.
double awaitedRate(std::vector<std::unique_ptr<dim::Client>>& clients, int count,
                   const std::function<cond::CommandPayload(int, int)>& command) {
  std::vector<std::thread> threads;
  const int senders = static_cast<int>(clients.size());
  // Counted across the sender threads; checked after the joins, so one refusal spoils the figure
  // but does not stop the others.
  std::atomic<int> refused{0};
  const auto t0 = Clock::now();
  for (int c = 0; c < senders; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < count / senders; ++i) {
        const std::string answer = clients[static_cast<std::size_t>(c)]->call(
            "COND_DB_COMMAND", cond::encodeCommandPayload(command(c, i)), std::chrono::seconds(60));
        if (answer.find("\"stored\"") == std::string::npos) ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (refused > 0) throw std::runtime_error(std::to_string(refused) + " commands not stored");
  return (count / senders) * senders / seconds(Clock::now() - t0);
}

// The client subscribes to the topic it publishes on, so a sample covers the way to the broker and
// back. One message is under way at a time.
double roundTrip(int port, int samples) {
  mosquitto_lib_init();
  struct State {
    std::mutex m;
    std::condition_variable cv;
    int received = 0;
  } st;
  mosquitto* mosq = mosquitto_new(nullptr, true, &st);
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_callback_set(mosq, [](mosquitto*, void* obj, const mosquitto_message*) {
    auto* s = static_cast<State*>(obj);
    std::lock_guard lock(s->m);
    ++s->received;
    s->cv.notify_all();
  });
  mosquitto_connect(mosq, "127.0.0.1", port, 30);
  mosquitto_loop_start(mosq);
  mosquitto_subscribe(mosq, nullptr, "bench/rtt", 1);
  // Gives the subscription time to take effect, so the first sample has a receiver.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    const auto t0 = Clock::now();
    mosquitto_publish(mosq, nullptr, "bench/rtt", 1, "x", 1, false);
    std::unique_lock lock(st.m);
    // Sample 0 waits for the first arrival, sample 1 for the second, and so on.
    st.cv.wait(lock, [&] { return st.received > i; });
    out.push_back(seconds(Clock::now() - t0));
  }
  mosquitto_disconnect(mosq);
  // The callback uses st, a local, so the loop thread is ended before the return.
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  return median(out);
}

// Shared between the caller and the loop thread. The mutex guards stored and subscribed; the
// folder map and the store are used by the message callback alone once the loop runs. file is
// declared before store because members are initialised in that order and store opens file.
struct StoreSubscriber::State {
  int port;
  std::string topic, file;
  mosquitto* mosq = nullptr;
  RawStore store;
  std::map<std::string, long long> folders;  // node ids, looked up once
  std::mutex m;
  std::condition_variable cv;
  long stored = 0;
  bool subscribed = false;
  State(int p, std::string t, std::string f)
      : port(p), topic(std::move(t)), file(std::move(f)), store(file) {}
};

StoreSubscriber::StoreSubscriber(int port, const std::string& prefix, const std::string& file)
    : s_(std::make_unique<State>(port, prefix + "/commands/COND_DB_COMMAND", file)) {
  mosquitto_lib_init();
  // The fixed id and the clean-session flag set to false let the broker recognise the client after
  // a reconnect and hand over what it queued.
  s_->mosq = mosquitto_new(("bench-store-" + prefix).c_str(), false, s_.get());
  mosquitto_int_option(s_->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(s_->mosq, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_message_v5_callback_set(
      s_->mosq, [](mosquitto*, void* obj, const mosquitto_message* msg, const mosquitto_property*) {
        auto* st = static_cast<State*>(obj);
        cond::CommandPayload c;
        try {
          c = cond::decodeCommandPayload(static_cast<const char*>(msg->payload),
                                         static_cast<std::size_t>(msg->payloadlen));
        } catch (const cond::WireError&) {
          return;  // not a command: the server would refuse it too
        }
        // Only a folder's first command pays for the lookup of its node id.
        auto it = st->folders.find(c.folder);
        if (it == st->folders.end())
          it = st->folders.emplace(c.folder, st->store.folder(c.folder)).first;
        // The transaction runs outside the lock, so waiters can still check the count. It is
        // complete before the callback returns, and hence before the acknowledgement.
        st->store.store(it->second, c.startKey(), c.text);
        std::lock_guard lock(st->m);
        ++st->stored;
        st->cv.notify_all();
      });
  mosquitto_subscribe_v5_callback_set(
      s_->mosq, [](mosquitto*, void* obj, int, int, const int*, const mosquitto_property*) {
        auto* st = static_cast<State*>(obj);
        std::lock_guard lock(st->m);
        st->subscribed = true;
        st->cv.notify_all();
      });
  connect();
  mosquitto_subscribe_v5(s_->mosq, nullptr, s_->topic.c_str(), 1, 0, nullptr);
  std::unique_lock lock(s_->m);
  // Until the broker confirms the subscription, it would not keep commands for this session.
  s_->cv.wait(lock, [&] { return s_->subscribed; });
}

StoreSubscriber::~StoreSubscriber() {
  disconnect();
  mosquitto_destroy(s_->mosq);
}

void StoreSubscriber::connect() {
  mosquitto_property* props = nullptr;
  // In MQTT 5 a session without this interval ends with its connection. 3600 s is thus how long
  // the broker may hold queued commands, and each connect has to ask for it again.
  mosquitto_property_add_int32(&props, MQTT_PROP_SESSION_EXPIRY_INTERVAL, 3600);
  const int rc = mosquitto_connect_bind_v5(s_->mosq, "127.0.0.1", s_->port, 60, nullptr, props);
  mosquitto_property_free_all(&props);
  if (rc != MOSQ_ERR_SUCCESS) throw std::runtime_error("the store subscriber cannot connect");
  mosquitto_loop_start(s_->mosq);
}

void StoreSubscriber::disconnect() {
  mosquitto_disconnect(s_->mosq);
  // No callback runs once this returns, so the count stands still until connect() starts the loop
  // again.
  mosquitto_loop_stop(s_->mosq, false);
}

// The count runs on across reconnects: after 100 stored commands, waiting for 50 more means asking
// for 150.
bool StoreSubscriber::waitStored(long count, std::chrono::seconds timeout) {
  std::unique_lock lock(s_->m);
  return s_->cv.wait_for(lock, timeout, [&] { return s_->stored >= count; });
}

}  // namespace bench
