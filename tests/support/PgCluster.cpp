/*
 * Builds, runs and removes throwaway PostgreSQL servers by running PostgreSQL's own command-line
 * programs. A new cluster goes through initdb, then appended settings, then launch, and only then
 * gets its pgpass file, because that file names the port launch settled on. port_ tells launch
 * whether to pick a port or keep one, and own_ tells the destructor whether to stop the server and
 * delete the folder. Separate processes share one cluster through a state file holding its folder
 * and port, written by startShared and read by shared and stopShared.
 */
#include "PgCluster.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

namespace fs = std::filesystem;

// A PostgreSQL program: from binDir(), or else on the PATH.
std::string binary(const std::string& name) {
  // Looked up once per process, as binDir scans the file system.
  static const std::string dir = PgCluster::binDir();
  return dir.empty() ? name : dir + "/" + name;
}

// The server refuses to run as root: as root, its commands run as the user postgres.
std::vector<std::string> asServerUser(std::vector<std::string> argv) {
  // The "--" ends runuser's own options, so that those of the command, such as -D, reach the
  // command.
  if (geteuid() == 0) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  return argv;
}

void check(const Result& r, const std::string& what) {
  if (r.status != 0) throw std::runtime_error(what + " failed: " + r.err + r.out);
}

// Two lowercase digits per byte, zero-padded: byte 10 gives "0a", and 16 bytes give 32 characters.
std::string randomHex(std::size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(in.get()));
    out += buf;
  }
  return out;
}

}  // namespace

// Versions compare as numbers, since as text "9" would beat "16". Folders with other names, or
// without initdb, are passed over. When /usr/lib/postgresql is missing, ec takes the error, the
// loop runs zero times and the result is "".
std::string PgCluster::binDir() {
  std::string best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string version = entry.path().filename().string();
    if (version.empty() || version.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!fs::exists(entry.path() / "bin" / "initdb")) continue;
    if (std::stoi(version) > bestVersion) {
      bestVersion = std::stoi(version);
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

PgCluster::PgCluster(bool durable) {
  std::string tmpl = (fs::temp_directory_path() / "cond-pg-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // The destructor does not run for an object whose constructor throws, so the folder is removed
  // here.
  try {
    start(durable);
  } catch (...) {
    fs::remove_all(dir_);
    throw;
  }
}

// Takes over nothing: with own_ false, destroying this object leaves the server and its folder in
// place.
PgCluster::PgCluster(Attach, std::string dir, int port)
    : dir_(std::move(dir)), port_(port), own_(false) {}

void PgCluster::start(bool durable) {
  const std::string password = randomHex(16);
  writeFile(dir_ + "/password", password + "\n");
  // mkdtemp makes the folder for its creator alone; the user postgres must own it to create data/
  // there, and must own the password file for initdb to read it.
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr)
      throw std::runtime_error("the tests run as root, but there is no user postgres");
    if (chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
        chown((dir_ + "/password").c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      throw std::runtime_error("cannot hand " + dir_ + " to the user postgres");
    }
  }
  // An ICU collation that is not byte order: listings must come in byte order all the same.
  check(run(asServerUser({binary("initdb"), "-D", dir_ + "/data", "-U", user(), "-E", "UTF8",
                          "--locale=C.UTF-8", "--locale-provider=icu", "--icu-locale=en-US",
                          "--auth-local=trust", "--auth-host=scram-sha-256",
                          "--pwfile=" + dir_ + "/password", "--no-sync", "--no-instructions"}),
            {}, "", 120s),
        "initdb");
  fs::remove(dir_ + "/password");
  // The port only on loopback.
  std::ofstream conf(dir_ + "/data/postgresql.conf", std::ios::app);
  // Appended lines win, as PostgreSQL uses the last setting of a name in the file.
  conf << "listen_addresses = '127.0.0.1'\nunix_socket_directories = '" << dir_
       << "'\nmax_connections = 300\nlog_min_messages = warning\n";
  if (!durable) conf << "fsync = off\nfull_page_writes = off\nshared_buffers = 32MB\n";
  conf.close();
  // Zero makes launch choose a free port.
  port_ = 0;
  launch();
  const std::string pass = passFile();
  writeFile(pass, "127.0.0.1:" + std::to_string(port_) + ":*:" + user() + ":" + password + "\n");
  chmod(pass.c_str(), 0600);  // libpq ignores a password file others can read
}

// With port_ already set, each attempt uses that port, so connection strings and the pgpass file
// stay valid over a restart. With zero, each attempt takes a new free port, as another process may
// grab one between freePort and the server's bind. The third failure throws, with the server's
// log.
void PgCluster::launch() {
  const bool fixed = port_ != 0;
  for (int attempt = 1;; ++attempt) {
    if (!fixed) port_ = freePort();
    const Result r =
        run(asServerUser({binary("pg_ctl"), "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-o",
                          "-p " + std::to_string(port_), "-w", "-t", "60", "start"}),
            {}, "", 90s);
    if (r.status == 0) break;
    if (attempt == 3) {
      throw std::runtime_error("the PostgreSQL server did not start: " + r.out + r.err +
                               readFile(dir_ + "/server.log"));
    }
  }
}

// Only the folder, for standby to fill: pg_basebackup creates data/ in it. port_ stays 0, so
// launch picks a port other than the primary's.
PgCluster::PgCluster(Empty) {
  std::string tmpl = (fs::temp_directory_path() / "cond-pg-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      throw std::runtime_error("cannot hand " + dir_ + " to the user postgres");
    }
  }
}

void PgCluster::stop(const std::string& mode) {
  check(run(asServerUser({binary("pg_ctl"), "-D", dir_ + "/data", "-m", mode, "-w", "stop"}), {},
            "", 60s),
        "pg_ctl stop");
}

void PgCluster::restart() {
  launch();
}

std::unique_ptr<PgCluster> PgCluster::standby() const {
  std::unique_ptr<PgCluster> copy(new PgCluster(Empty{}));
  try {
    check(run(asServerUser({binary("pg_basebackup"), "-h", dir_, "-p", std::to_string(port_), "-U",
                            user(), "-D", copy->dir_ + "/data", "-R", "-X", "stream", "--no-sync"}),
              {}, "", 120s),
          "pg_basebackup");
    // Its own socket folder; the port is set at each start.
    std::ofstream conf(copy->dir_ + "/data/postgresql.conf", std::ios::app);
    // The copied configuration still names the primary's socket folder; this later line overrides
    // it. The primary's max_connections stays as copied, since a hot standby refuses a lower value
    // than its primary's.
    conf << "unix_socket_directories = '" << copy->dir_ << "'\nhot_standby = on\n";
    conf.close();
    copy->launch();
  } catch (...) {
    // The copy is fully constructed, so its destructor will run; this keeps it from calling pg_ctl
    // on a server that may never have started.
    copy->own_ = false;
    std::error_code ec;
    fs::remove_all(copy->dir_, ec);
    throw;
  }
  return copy;
}

void PgCluster::promote() {
  check(run(asServerUser({binary("pg_ctl"), "-D", dir_ + "/data", "-w", "promote"}), {}, "", 60s),
        "pg_ctl promote");
}

std::string PgCluster::connect(const std::string& schema, const std::string& dbname) const {
  return "postgresql://" + dir_ + ":" + std::to_string(port_) + ";schema=" + schema +
         ";dbname=" + dbname + ";user=" + user();
}

PgCluster::~PgCluster() {
  if (!own_) return;
  // The result is not checked: a test may have stopped the server already, and a destructor must
  // not throw for that. An immediate stop will do, as the data goes next.
  run(asServerUser({binary("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}), {},
      "", 60s);
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

PgCluster& PgCluster::shared() {
  // Made at the first call and kept until the process exits. The state file can outlast its
  // server's folder, so the socket file must exist too before attaching; otherwise this process
  // starts a cluster that it owns.
  static const std::unique_ptr<PgCluster> cluster = []() -> std::unique_ptr<PgCluster> {
    std::ifstream state(CONDITIONS_PG_STATE);
    std::string dir;
    int port = 0;
    if (state >> dir >> port && fs::exists(dir + "/.s.PGSQL." + std::to_string(port))) {
      return std::unique_ptr<PgCluster>(new PgCluster(Attach{}, dir, port));
    }
    return std::make_unique<PgCluster>();
  }();
  return *cluster;
}

void PgCluster::startShared(const std::string& stateFile) {
  stopShared(stateFile);  // one left by a run that was cut short
  PgCluster cluster;
  writeFile(stateFile, cluster.dir_ + " " + std::to_string(cluster.port_) + "\n");
  cluster.own_ = false;  // it outlives this process, until stopShared
}

void PgCluster::stopShared(const std::string& stateFile) {
  std::ifstream state(stateFile);
  std::string dir;
  int port = 0;
  if (!(state >> dir >> port)) return;
  PgCluster cluster(Attach{}, dir, port);
  // Owning the attached cluster makes its destructor, at the end of this function, stop the server
  // and remove the folder.
  cluster.own_ = true;
  fs::remove(stateFile);
}

std::vector<std::string> PgCluster::psqlArgs() const {
  return {binary("psql"),
          "-X",
          "-q",
          "-A",
          "-t",
          "-v",
          "ON_ERROR_STOP=1",
          "-h",
          dir_,
          "-p",
          std::to_string(port_),
          "-U",
          user(),
          "-d",
          "dbname=postgres application_name=psql"};
}

Result PgCluster::psql(const std::string& sql, const std::string& schema) const {
  std::vector<std::string> argv = psqlArgs();
  // psql runs both -c commands in one session, so the search path holds for sql; ON_ERROR_STOP
  // ends the run if the SET fails.
  if (!schema.empty()) argv.insert(argv.end(), {"-c", "SET search_path TO \"" + schema + "\""});
  argv.insert(argv.end(), {"-c", sql});
  return run(argv);
}

// The process id keeps apart test processes that share a cluster, the counter the calls within
// one: process 4321 gets test_4321_1, then test_4321_2.
std::string PgCluster::uniqueSchema() {
  static std::atomic<int> n{0};
  return "test_" + std::to_string(getpid()) + "_" + std::to_string(++n);
}

}  // namespace testing_support
