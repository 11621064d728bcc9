// PostgreSQL under Patroni as deploy/patroni/ ships it: etcd and two Patroni nodes on loopback
// ports in a temporary folder (the shipped files with their addresses, paths and timings made
// local), the server on the pair's host list as conditions-server.env gives it, and senders
// sending awaited commands throughout a switchover, a kill of the leader's postmaster and a kill
// of the whole leader. After each, every acknowledged command is on the new primary once, and
// the time until the server answered again is printed. Skipped, saying why, where Patroni or
// etcd is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "conditions/CommandPayload.h"
#include "dim/Client.h"
#include "dim/Exception.h"
#include "support/ClientSettings.h"
#include "support/Loopback.h"
#include "support/PgCluster.h"
#include "support/Support.h"

#include <nlohmann/json.hpp>

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

namespace fs = std::filesystem;

// The program on the PATH, or "" when there is none.
std::string onPath(const std::string& name) {
  std::istringstream dirs(std::getenv("PATH") == nullptr ? "" : std::getenv("PATH"));
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string path = dir + "/" + name;
    if (!dir.empty() && access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Why Patroni cannot run here, or "".
std::string whyNot() {
  for (const char* program : {"patroni", "patronictl", "etcd", "psql"}) {
    if (onPath(program).empty()) {
      return std::string("no ") + program +
             " (Debian's patroni, etcd-server, postgresql: the test set of scripts/packages.txt)";
    }
  }
  if (PgCluster::binDir().empty()) return "no PostgreSQL server under /usr/lib/postgresql";
  if (geteuid() == 0 && (getpwnam("postgres") == nullptr || onPath("setpriv").empty())) {
    return "running as root, but there is no user postgres (or no setpriv) to run PostgreSQL as";
  }
  return "";
}

// PostgreSQL refuses to run as root: as root, Patroni runs as postgres (setpriv execs, so the
// process is Patroni's own).
std::vector<std::string> asPostgres(std::vector<std::string> argv) {
  if (geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=postgres", "--regid=postgres", "--init-groups"});
  }
  return argv;
}

std::string randomHex() {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  for (int i = 0; i < 16; ++i) out += "0123456789abcdef"[in.get() & 15];
  return out;
}

struct Http {
  int status = 0;  // 0: nothing answered
  std::string body;
};

// GET on a loopback port (etcd's health, Patroni's REST API), bounded to 2 s.
Http get(int port, const std::string& path) {
  Http out;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_in addr = loopbackAddress(port);
  std::string reply;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    if (sendAll(fd, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")) {
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
    }
  }
  close(fd);
  const auto head = reply.find("\r\n\r\n");
  if (reply.rfind("HTTP/", 0) != 0 || head == std::string::npos) return out;
  out.status = std::atoi(reply.c_str() + reply.find(' ') + 1);
  out.body = reply.substr(head + 4);
  return out;
}

// The shipped file with each of the replacements made; throws when a text to replace is not
// there (the shipped file changed shape: the test must follow it).
std::string adapted(const std::string& file,
                    const std::vector<std::pair<std::string, std::string>>& replacements) {
  std::string text = readFile(std::string(CONDITIONS_SOURCE_DIR) + "/deploy/patroni/" + file);
  for (const auto& [from, to] : replacements) {
    if (text.find(from) == std::string::npos) {
      throw std::runtime_error("deploy/patroni/" + file + " has no '" + from + "'");
    }
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos))
      text.replace(pos, from.size(), to), pos += to.size();
  }
  return text;
}

// The pids of the processes whose parent is pid.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = readFile(entry.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == pid) out.push_back(std::stoi(entry.path().filename()));
  }
  return out;
}

// etcd and two Patroni nodes, db1 and db2, on loopback: started at construction (db1 first, as
// the shipped steps say) until one is the leader and the other its synchronous standby; every
// process stopped at destruction.
class PatroniPair {
 public:
  PatroniPair() {
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        throw std::runtime_error("cannot hand " + dir_.path() + " to the user postgres");
      }
    }
    try {
      startEtcd();
      start(0);
      if (!waitForRoles({"leader"}, 120s)) throw std::runtime_error("db1 did not lead:\n" + logs());
      start(1);
      if (!waitForRoles({"leader", "sync_standby"}, 120s)) {
        throw std::runtime_error("db2 did not become db1's synchronous standby:\n" + logs());
      }
    } catch (...) {
      stop();
      throw;
    }
  }
  ~PatroniPair() { stop(); }
  PatroniPair(const PatroniPair&) = delete;
  PatroniPair& operator=(const PatroniPair&) = delete;

  //! Stops every process it started. Patroni stops its PostgreSQL on SIGTERM; a postmaster
  //! left behind (its Patroni killed) is stopped by its pid file. etcd last: a Patroni stopping
  //! still talks to it.
  void stop() {
    for (auto& n : nodes_) {
      if (n.patroni) n.patroni->signal(SIGTERM);
    }
    for (auto& n : nodes_) {
      if (n.patroni && !n.patroni->wait(60s)) n.patroni.reset();
      if (postmaster(n) > 0) {
        run(asPostgres({bin_ + "/pg_ctl", "-D", n.dir + "/data", "-m", "immediate", "-w", "stop"}),
            {}, "", 60s);
      }
    }
    etcd_.reset();
  }

  //! The hosts of the server's connection string, as conditions-server.env lists them.
  std::string serverConnect() const {
    const std::string env = adapted("conditions-server.env",
                                    {{"db1.example:5432", host(0)}, {"db2.example:5432", host(1)}});
    const auto at = env.find("\nCONDITIONS_DB=");
    return env.substr(at + 15, env.find('\n', at + 1) - at - 15);
  }
  std::string startWait() const {
    const std::string env =
        readFile(std::string(CONDITIONS_SOURCE_DIR) + "/deploy/patroni/conditions-server.env");
    const auto at = env.find("\nCONDITIONS_START_WAIT=");
    return at == std::string::npos ? "" : env.substr(at + 23, env.find('\n', at + 1) - at - 23);
  }
  std::string host(int i) const { return "127.0.0.1:" + std::to_string(nodes_[i].pg); }
  const std::string& name(int i) const { return nodes_[i].name; }

  //! Each member's role ("leader", "sync_standby", "replica") while running, and the leader's
  //! timeline, as the Patroni of a node that answers sees them.
  struct View {
    std::map<std::string, std::string> roles;
    int timeline = 0;
  };
  View view() const {
    View v;
    for (const auto& n : nodes_) {
      if (!n.patroni) continue;
      const Http r = get(n.rest, "/cluster");
      if (r.status != 200) continue;
      const auto doc = nlohmann::json::parse(r.body, nullptr, false);
      if (!doc.is_object() || !doc.contains("members")) continue;
      for (const auto& m : doc["members"]) {
        if (m.value("state", "") != "running") continue;
        v.roles[m.value("name", "")] = m.value("role", "");
        if (m.value("role", "") == "leader") v.timeline = m.value("timeline", 0);
      }
      return v;
    }
    return v;
  }
  //! The index of the leader, -1 when there is none running.
  int leader() const {
    const View v = view();
    for (int i = 0; i < 2; ++i) {
      if (v.roles.count(nodes_[i].name) && v.roles.at(nodes_[i].name) == "leader") return i;
    }
    return -1;
  }
  //! Waits until the running members hold exactly these roles.
  bool waitForRoles(std::multiset<std::string> roles, std::chrono::milliseconds timeout) const {
    return eventually(
        [&] {
          std::multiset<std::string> now;
          for (const auto& [name, role] : view().roles) now.insert(role);
          return now == roles;
        },
        timeout);
  }

  //! patronictl switchover from the leader to the other node.
  Result switchover(int from) const {
    return run({"patronictl", "-c", nodes_[from].config, "switchover", "--leader",
                nodes_[from].name, "--candidate", nodes_[1 - from].name, "--force"},
               {}, "", 90s);
  }
  //! kill -9 of a node's postmaster alone: its Patroni lives on.
  void killPostmaster(int i) const {
    const pid_t pid = postmaster(nodes_[i]);
    ASSERT_GT(pid, 0) << "no postmaster for " << nodes_[i].name;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
  }
  //! kill -9 of a whole node at once, as when its host dies: Patroni, the postmaster and every
  //! server process.
  void killNode(int i) {
    Node& n = nodes_[i];
    const pid_t pm = postmaster(n);
    std::vector<pid_t> all{n.patroni->pid()};
    if (pm > 0) {
      all.push_back(pm);
      for (pid_t child : childrenOf(pm)) all.push_back(child);
    }
    for (pid_t pid : all) kill(pid, SIGKILL);
    n.patroni->wait(10s);
    n.patroni.reset();
  }

  //! SQL as the superuser on a node, over TCP with the password, in the database given.
  Result psql(int i, const std::string& sql, const std::string& db = "postgres") const {
    return run({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                std::to_string(nodes_[i].pg), "-U", "postgres", "-d", db, "-c", sql},
               {{"PGPASSWORD", superuser_}, {"PGCONNECT_TIMEOUT", "5"}});
  }
  //! The Patroni logs so far (with PostgreSQL's), for failure messages.
  std::string logs() const {
    std::string out;
    for (const auto& n : nodes_) {
      const std::string log = n.patroni ? n.patroni->err() + n.patroni->out() : "(stopped)";
      out += "--- " + n.name + ":\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    return out;
  }

 private:
  struct Node {
    std::string name, dir, config;
    int rest = 0, pg = 0;
    std::unique_ptr<Process> patroni;
  };

  void startEtcd() {
    etcdPort_ = freePort();
    const std::string client = "http://127.0.0.1:" + std::to_string(etcdPort_),
                      peer = "http://127.0.0.1:" + std::to_string(freePort());
    etcd_ = std::make_unique<Process>(std::vector<std::string>{
        "etcd", "--name", "etcd1", "--data-dir", dir_.file("etcd"), "--listen-client-urls", client,
        "--advertise-client-urls", client, "--listen-peer-urls", peer,
        "--initial-advertise-peer-urls", peer, "--initial-cluster", "etcd1=" + peer,
        "--initial-cluster-state", "new", "--initial-cluster-token", "conditions"});
    if (!eventually(
            [&] { return get(etcdPort_, "/health").body.find("true") != std::string::npos; },
            60s)) {
      throw std::runtime_error("etcd did not start: " + etcd_->err());
    }
  }

  // The shipped dbN.yml with loopback addresses, this folder's paths and shorter timings (a
  // leader key of 12 s rather than 30, so that a takeover fits a test).
  void configure(int i) {
    Node& n = nodes_[i];
    n.name = "db" + std::to_string(i + 1);
    n.dir = dir_.file(n.name);
    n.config = n.dir + ".yml";
    n.rest = freePort();
    n.pg = freePort();
    fs::create_directory(n.dir);
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("postgres");
      if (chown(n.dir.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown");
    }
    chmod(n.dir.c_str(), 0700);
    const std::string rest = "127.0.0.1:" + std::to_string(n.rest);
    writeFile(n.config,
              adapted(n.name + ".yml", {{"0.0.0.0:8008", rest},
                                        {n.name + ".example:8008", rest},
                                        {"etcd1.example:2379,etcd2.example:2379,etcd3.example:2379",
                                         "127.0.0.1:" + std::to_string(etcdPort_)},
                                        {"ttl: 30", "ttl: 12"},
                                        {"loop_wait: 10", "loop_wait: 2"},
                                        {"retry_timeout: 10", "retry_timeout: 5"},
                                        {"replicator db1.example ", "replicator 127.0.0.1/32 "},
                                        {"replicator db2.example ", "replicator 127.0.0.1/32 "},
                                        {"192.0.2.0/24", "127.0.0.1/32"},
                                        {"0.0.0.0:5432", host(i)},
                                        {n.name + ".example:5432", host(i)},
                                        {"/var/lib/postgresql/15/patroni", n.dir + "/data"},
                                        {"/usr/lib/postgresql/15/bin", bin_},
                                        {"/var/lib/postgresql/.pgpass.patroni", n.dir + "/pgpass"},
                                        {"/var/run/postgresql", n.dir}}));
    chmod(n.config.c_str(), 0644);
  }

  // The passwords as patroni.env gives them: in Patroni's environment, never in its files.
  void start(int i) {
    configure(i);  // its ports picked just before they are bound
    Node& n = nodes_[i];
    n.patroni = std::make_unique<Process>(asPostgres({"patroni", n.config}),
                                          Env{{"PATRONI_SUPERUSER_PASSWORD", superuser_},
                                              {"PATRONI_REPLICATION_PASSWORD", replication_},
                                              {"HOME", n.dir}});
  }

  static pid_t postmaster(const Node& n) {
    const std::string text = readFile(n.dir + "/data/postmaster.pid");
    const pid_t pid = text.empty() ? 0 : std::atoi(text.c_str());
    return pid > 0 && kill(pid, 0) == 0 ? pid : 0;
  }

  TempDir dir_;
  std::string bin_ = PgCluster::binDir(), superuser_ = randomHex(), replication_ = randomHex();
  int etcdPort_ = 0;
  std::unique_ptr<Process> etcd_;
  Node nodes_[2];
};

// One awaited command's fate.
struct Sent {
  std::string path;
  std::int32_t since = 0;
  std::string outcome;
  Clock::time_point answered;
};

// Senders of awaited commands, one thread each, from construction until stop(): every fourth a
// new folder, the others the next interval of the sender's own folder. A call that times out was
// sent and may be stored: the same command goes again (a stored copy is answered already-stored).
class Senders {
 public:
  Senders(const Broker& broker, int n) {
    for (int w = 0; w < n; ++w) threads_.emplace_back([this, &broker, w] { send(broker, w); });
  }
  //! Also on a failed test's way out: no command is sent again from then on.
  ~Senders() {
    abandon_ = true;
    stop();
  }
  void stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<Sent> sent() {
    const std::lock_guard lock(mutex_);
    return sent_;
  }
  //! Final answers after t.
  std::size_t answeredAfter(Clock::time_point t) {
    const std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& s : sent_) n += s.answered > t ? 1 : 0;
    return n;
  }
  int resent() const { return resent_; }

 private:
  void send(const Broker& broker, int w) {
    dim::Client client(settingsOf(broker));
    for (std::int32_t i = 0; !stop_; ++i) {
      Sent s;
      s.path = i % 4 == 0 ? "/P/w" + std::to_string(w) + "/n" + std::to_string(i)
                          : "/P/w" + std::to_string(w) + "/f";
      s.since = i;
      const std::string bytes = cond::encodeCommandPayload(
          {i, s.path, "t" + std::to_string(w) + "." + std::to_string(i)});
      const auto deadline = Clock::now() + 180s;
      while (s.outcome.empty() && Clock::now() < deadline && !abandon_) {
        try {
          const auto answer = nlohmann::json::parse(client.call("COND_DB_COMMAND", bytes, 60s));
          s.outcome = answer.value("outcome", "?");
          if (answer.contains("reason") && answer["reason"].is_string())
            s.outcome += ": " + answer["reason"].get<std::string>();
        } catch (const dim::NotFound&) {
          std::this_thread::sleep_for(50ms);
        } catch (const dim::Timeout&) {
          ++resent_;
        }
      }
      s.answered = Clock::now();
      const std::lock_guard lock(mutex_);
      sent_.push_back(s);
    }
  }

  std::atomic<bool> stop_{false}, abandon_{false};
  std::atomic<int> resent_{0};
  std::mutex mutex_;
  std::vector<Sent> sent_;  // guarded by mutex_
  std::vector<std::thread> threads_;
};

std::string seconds(Clock::duration d) {
  std::ostringstream out;
  out.precision(2);
  out << std::fixed << std::chrono::duration<double>(d).count() << " s";
  return out.str();
}

class PatroniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = whyNot();
    if (!why.empty()) GTEST_SKIP() << "Patroni cannot run here: " << why;
    // A pair that does not come up is made again once, saying why: on a loaded machine a port
    // picked can be taken before it is bound. A fault of the set-up fails both.
    try {
      pair = std::make_unique<PatroniPair>();
    } catch (const std::exception& e) {
      const std::string why = e.what();
      std::cout << "the Patroni pair did not come up (" << why.substr(0, why.find('\n'))
                << "), made again" << std::endl;
      pair = std::make_unique<PatroniPair>();
    }
    // The server's user, its database and schema on the leader (the shipped steps), and its
    // password in a pgpass file of its own.
    const std::string password = randomHex();
    Result r = pair->psql(0, "CREATE ROLE conditions LOGIN PASSWORD '" + password + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    r = pair->psql(0, "CREATE DATABASE conditions OWNER conditions");
    ASSERT_EQ(r.status, 0) << r.err;
    r = pair->psql(0, "CREATE SCHEMA conditions AUTHORIZATION conditions", "conditions");
    ASSERT_EQ(r.status, 0) << r.err;
    pgpass = dir.file("pgpass");
    writeFile(pgpass, "127.0.0.1:*:conditions:conditions:" + password + "\n");
    chmod(pgpass.c_str(), 0600);
    connect = pair->serverConnect();
    r = run({binDir() + "/conddb", "create", connect}, {{"PGPASSFILE", pgpass}});
    ASSERT_EQ(r.status, 0) << r.err;
    Env env = broker.env();
    env["PGPASSFILE"] = pgpass;
    if (!pair->startWait().empty()) env["CONDITIONS_START_WAIT"] = pair->startWait();
    server = std::make_unique<Process>(
        std::vector<std::string>{binDir() + "/conditions_server", connect}, env);
    ASSERT_TRUE(server->waitForOutput("CONDITIONS DB INTERFACE ... DIM SERVER: START\n\n", 60s))
        << server->out() << server->err();
  }

  // Senders run; once some commands are answered, fault() runs; the test then waits for the
  // leader on a new timeline and for commands answered after it, stops the senders and checks
  // that every command was answered stored (or already-stored, sent again) and is on the new
  // primary exactly once, and nothing else is.
  void underCommands(const std::string& what, const std::function<void()>& fault) {
    const int timeline = pair->view().timeline;
    const int old = pair->leader();
    ASSERT_GE(old, 0);
    Senders senders(broker, 4);
    ASSERT_TRUE(eventually([&] { return senders.answeredAfter({}) >= 40; }, 60s))
        << server->out().substr(0, 4000) << server->err();
    const auto t0 = Clock::now();
    fault();
    ASSERT_TRUE(eventually(
        [&] {
          const auto v = pair->view();
          return v.timeline > timeline;
        },
        120s))
        << "no leader on a new timeline after the " << what << ":\n"
        << pair->logs();
    const auto primary = Clock::now();
    ASSERT_TRUE(eventually([&] { return senders.answeredAfter(primary) >= 40; }, 120s))
        << "the server did not serve again after the " << what << ":\n"
        << server->out().substr(server->out().size() > 4000 ? server->out().size() - 4000 : 0)
        << server->err();
    senders.stop();
    sent = senders.sent();

    // The longest pause in answers from the fault on: the server serving again.
    std::vector<Clock::time_point> times;
    for (const auto& s : sent) times.push_back(s.answered);
    std::sort(times.begin(), times.end());
    Clock::duration pause{};
    for (std::size_t k = 1; k < times.size(); ++k) {
      if (times[k] > t0) pause = std::max(pause, times[k] - std::max(times[k - 1], t0));
    }
    std::cout << what << ": new primary (" << pair->name(pair->leader()) << ", timeline "
              << pair->view().timeline << ") after " << seconds(primary - t0)
              << "; answers paused at most " << seconds(pause) << "; " << sent.size()
              << " commands answered, " << senders.resent() << " sent again after a timeout"
              << std::endl;
    RecordProperty("new_primary_ms", std::to_string((primary - t0) / 1ms));
    RecordProperty("pause_ms", std::to_string(pause / 1ms));
    EXPECT_LT(pause, 90s) << "the server did not answer for too long";

    const int now = pair->leader();
    ASSERT_GE(now, 0);
    expectStoredOnce(now, sent);
    EXPECT_TRUE(server->running()) << server->err();
  }

  // Each command of sent answered as a success and on node i once; nothing else under /P.
  void expectStoredOnce(int i, const std::vector<Sent>& sent) {
    const Result r =
        pair->psql(i,
                   "SELECT n.path || ' ' || o.since, count(*) FROM conditions.cool_objects"
                   " o JOIN conditions.cool_nodes n USING (node_id) WHERE n.path LIKE"
                   " '/P/%' GROUP BY 1",
                   "conditions");
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> rows;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      const auto bar = line.rfind('|');
      rows[line.substr(0, bar)] = std::stoi(line.substr(bar + 1));
    }
    int wrong = 0;
    for (const auto& s : sent) {
      // A command's interval starts at its start times 10^9.
      const auto found = rows.find(s.path + " " + std::to_string(s.since * 1000000000LL));
      const int n = found == rows.end() ? 0 : found->second;
      const bool ok = s.outcome == "stored" || s.outcome == "already-stored";
      if ((!ok || n != 1) && ++wrong <= 10) {
        ADD_FAILURE() << s.path << " from " << s.since << ": answered '" << s.outcome << "', " << n
                      << " rows on " << pair->name(i);
      }
    }
    EXPECT_EQ(rows.size(), sent.size()) << "rows of commands never answered";
    EXPECT_EQ(wrong, 0);
  }

  // The other node, once it is the leader's synchronous standby again, holds the same rows.
  void expectStandbyAgrees(const std::vector<Sent>& sent) {
    ASSERT_TRUE(pair->waitForRoles({"leader", "sync_standby"}, 120s)) << pair->logs();
    const int standby = 1 - pair->leader();
    ASSERT_TRUE(eventually(
        [&] {
          const Result r = pair->psql(standby,
                                      "SELECT count(*) FROM conditions.cool_objects o JOIN"
                                      " conditions.cool_nodes n USING (node_id) WHERE n.path"
                                      " LIKE '/P/%'",
                                      "conditions");
          return r.status == 0 && r.out == std::to_string(sent.size()) + "\n";
        },
        60s));
  }

  TempDir dir;
  std::unique_ptr<PatroniPair> pair;
  Broker broker;
  std::string pgpass, connect;
  std::unique_ptr<Process> server;
  std::vector<Sent> sent;  // by underCommands
};

TEST_F(PatroniTest, ASwitchoverUnderCommandsLosesNoAcknowledgedCommand) {
  underCommands("switchover", [&] {
    const Result r = pair->switchover(pair->leader());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  });
  expectStandbyAgrees(sent);
}

// Patroni still holds the leader key: it starts PostgreSQL again there (as a standby first, then
// promoted), and the server's lease, taken meanwhile on the standby, comes back to the primary.
TEST_F(PatroniTest, APostmasterKilledOnTheLeaderLosesNoAcknowledgedCommand) {
  underCommands("postmaster kill", [&] { pair->killPostmaster(pair->leader()); });
  expectStandbyAgrees(sent);
}

// The leader's host dies whole: its key expires and the synchronous standby takes over.
TEST_F(PatroniTest, ALeaderKilledWholeLosesNoAcknowledgedCommand) {
  underCommands("leader kill", [&] { pair->killNode(pair->leader()); });
}

// Without Patroni: a primary and its streaming standby under the server's host list. The
// primary stops while a command waits: the lease's session finds only the standby and takes the
// lease there. Once the primary is back, the lease must follow it (commits are fenced on the
// primary); the waiting command and the next are stored.
TEST(HostListLeaseTest, ALeaseTakenOnTheStandbyMovesBackToTheReturningPrimary) {
  PgCluster primary;
  const auto standby = primary.standby();
  const std::string schema = PgCluster::uniqueSchema();
  const std::string cs = "postgresql://" + primary.socketDir() + ":" +
                         std::to_string(primary.port()) + "," + standby->socketDir() + ":" +
                         std::to_string(standby->port()) + ";schema=" + schema +
                         ";dbname=COND;user=" + PgCluster::user();
  Result r = run({binDir() + "/conddb", "create", cs});
  ASSERT_EQ(r.status, 0) << r.err;
  Broker broker;
  Process server({binDir() + "/conditions_server", cs}, broker.env());
  ASSERT_TRUE(server.waitForOutput("CONDITIONS DB INTERFACE ... DIM SERVER: START\n\n", 30s))
      << server.out() << server.err();
  dim::Client client(settingsOf(broker));
  auto update = [&](const std::string& folder) -> std::string {
    try {
      const auto answer = nlohmann::json::parse(
          client.call("COND_DB_COMMAND", cond::encodeCommandPayload({1, folder, "t"}), 60s));
      return answer.value("outcome", "");
    } catch (const dim::Error& e) {
      return e.what();
    }
  };
  ASSERT_EQ(update("/H/before"), "stored");

  primary.stop("immediate");
  std::string waiting;
  std::thread pending([&] { waiting = update("/H/during"); });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{pending};
  // The lease's session finds no primary and takes the lease on the standby.
  const bool onStandby = eventually(
      [&] {
        return standby
                   ->psql(
                       "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a USING (pid)"
                       " WHERE l.locktype = 'advisory' AND l.granted AND a.application_name"
                       " LIKE 'conditions_server pid " +
                       std::to_string(server.pid()) + " %'")
                   .out == "1\n";
      },
      30s);
  // Its port can be held a moment after the stop on this busy machine: tried again a while.
  const bool restarted = eventually(
      [&] {
        try {
          primary.restart();
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      60s);
  pending.join();
  ASSERT_TRUE(restarted) << "the primary did not start again";
  ASSERT_TRUE(onStandby) << server.out() << server.err();
  EXPECT_EQ(waiting, "stored") << server.out();
  EXPECT_EQ(update("/H/after"), "stored") << server.out();
  // Its messages name each host of the list with its own port.
  EXPECT_NE(server.out().find("PostgreSQL server at " + primary.socketDir() + ":" +
                              std::to_string(primary.port()) + "," + standby->socketDir() + ":" +
                              std::to_string(standby->port())),
            std::string::npos)
      << server.out();
  r = primary.psql("SELECT count(*) FROM cool_objects", schema);
  EXPECT_EQ(r.out, "3\n") << r.err;
}

}  // namespace
