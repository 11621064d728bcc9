#include "Whole.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace bench {

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::size_t entries(const std::string& list) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), '\0'));
}

double peakMiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return -1;
}

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::string& outFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Child::~Child() {
  if (!done_) kill();
}

int Child::wait() {
  int status = 0;
  waitpid(pid_, &status, 0);
  done_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::kill() {
  if (done_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

std::vector<std::string> environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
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

bool ListWatcher::waitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                          std::chrono::seconds timeout) {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] { return pred(folders_, conditions_); });
}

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
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<double> out;
  for (int i = 0; i < samples; ++i) {
    const auto t0 = Clock::now();
    mosquitto_publish(mosq, nullptr, "bench/rtt", 1, "x", 1, false);
    std::unique_lock lock(st.m);
    st.cv.wait(lock, [&] { return st.received > i; });
    out.push_back(seconds(Clock::now() - t0));
  }
  mosquitto_disconnect(mosq);
  mosquitto_loop_stop(mosq, false);
  mosquitto_destroy(mosq);
  return median(out);
}

}  // namespace bench
