// conditions_server: publishes a conditions database's folders and condition names on the
// network, and stores the conditions that clients send. One argument: the connection string.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "Command.h"
#include "Console.h"
#include "Follower.h"
#include "Lease.h"
#include "Notify.h"
#include "Objects.h"
#include "Read.h"
#include "RevisionBeat.h"
#include "ServerConfig.h"
#include "Snapshot.h"
#include "StartWait.h"
#include "Status.h"
#include "conditions/Escape.h"
#include "conditions/Names.h"
#include "cool/DatabaseSvcFactory.h"
#include "dim/DimServer.h"
#include "dim/Exception.h"
#include "locks/Mutex.h"

namespace {

constexpr const char* kHelp =
    "Publishes a conditions database's folders and condition names on an MQTT 5 network and\n"
    "stores the conditions that clients send.\n"
    "\n"
    "CONNECT is the database's connection string:\n"
    "  sqlite://;schema=FILE;dbname=NAME\n"
    "  postgresql://HOST[:PORT];schema=SCHEMA;dbname=NAME[;user=USER]\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "Environment:\n"
    "  DIM_BROKER                 the broker, host[:port] or [v6addr][:port], also written\n"
    "                             mqtt://... or mqtts://... (TLS, port 8883), or a\n"
    "                             comma-separated list of them, each used (localhost:1883)\n"
    "  DIM_BROKER_USERNAME        the broker login's user (anonymous without it)\n"
    "  DIM_BROKER_PASSWORD_FILE   a file whose first line is that user's password\n"
    "  DIM_BROKER_CAFILE          a CA certificate: TLS, the broker verified against it\n"
    "  DIM_TOPIC_PREFIX           keeps networks apart on one broker (dim)\n"
    "  DIM_PRESENCE_EXPIRY, DIM_PRESENCE_REFRESH   presence record lifetime, refresh (60, 20 s)\n"
    "  DIM_STANDBY                1: stand by while a live server holds the name or the\n"
    "                             database's lease (0)\n"
    "  COOL_BUSY_TIMEOUT_MS       how long a write waits for another writer's lock (5000)\n"
    "  COOL_SNAPSHOT_IDLE_MS      how long an unread listing snapshot stays open (1000)\n"
    "  COOL_FOLLOW_MS             how often other writers' commits are looked for (1000)\n"
    "  CONDITIONS_METRICS_FILE    a file rewritten with the counters, Prometheus text format\n"
    "  CONDITIONS_BATCH           the most waiting commands stored by one commit, 1 to 1024,\n"
    "                             or auto: whatever is waiting, up to 1024 (1)\n"
    "  CONDITIONS_READ_CONNECTIONS  reads served at once, a connection each, 1 to 64 (4)\n"
    "  CONDITIONS_OBJECTS         folders whose current objects are published: all, none, or\n"
    "                             subtrees such as /A,/B/C (all)\n"
    "  CONDITIONS_OBJECT_MAX_BYTES  the most bytes of a text an object topic carries (1048576)\n"
    "  CONDITIONS_REBUILD_CONSOLE summary: a rebuild after the start prints one line, not its\n"
    "                             nodes (full)\n"
    "  CONDITIONS_START_WAIT      seconds the start waits for a broker or database not there\n"
    "                             yet (0: none)\n"
    "\n"
    "SIGTERM or SIGINT stops it cleanly: the command in hand is finished, the presence record\n"
    "cleared, the database closed; exit status 0. During the start-up (the first listing, a\n"
    "standby's wait) it ends at once, nothing handled or published. Start-up errors: status 1.\n"
    "SIGHUP writes the metrics file afresh and has the broker password file read again for the\n"
    "next connection; the server goes on. Under systemd (NOTIFY_SOCKET) it says when it is\n"
    "ready, its counters, that it stops, and pings the watchdog (WATCHDOG_USEC).\n"
    "\n"
    "Examples:\n"
    "  conditions_server 'sqlite://;schema=/var/lib/conditions-server/conditions.db;dbname=COND'\n"
    "      serve a SQLite database on the broker at localhost:1883\n"
    "  DIM_BROKER=mqtts://broker.example.org DIM_BROKER_USERNAME=conditions_server \\\n"
    "  DIM_BROKER_PASSWORD_FILE=/etc/conditions-server/broker.password conditions_server \"$DB\"\n"
    "      the same over TLS (port 8883), logged in\n"
    "  DIM_BROKER=b1:1883,b2:1883 conditions_server \\\n"
    "  'postgresql://db1;schema=conditions;dbname=COND;user=conditions'\n"
    "      a PostgreSQL database, served on two brokers at once\n"
    "\n"
    "Files:\n"
    "  /etc/conditions-server/conditions-server.env\n"
    "         the service's settings: the database (CONDITIONS_DB), the broker, the login\n"
    "  /etc/conditions-server/broker.password\n"
    "         the service's broker password (handed to it as DIM_BROKER_PASSWORD_FILE)\n"
    "  /var/lib/conditions-server/\n"
    "         the service's home and the only folder it may write: a SQLite database, the\n"
    "         -wal, -shm and -journal files SQLite makes beside it, and the server's .lease\n"
    "  /usr/share/conditions-server/\n"
    "         the broker's set-up: mosquitto.conf, conditions.acl, make-users\n";

// The signals that stop the server, and SIGHUP: blocked in every thread (they inherit the mask)
// and taken by one thread of their own, so that a stop never lands in the middle of a command.
sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* signalName(int signal) {
  return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

// Waits for signals on its own thread. Before the server has started (the first listing may take
// minutes, a standby may wait for hours) nothing was handled or published: a stop signal ends
// the process at once. Once started, the main thread is woken to stop it cleanly. SIGHUP, at
// any time, has what can be read again read again, and ends nothing.
class StopSignals {
 public:
  explicit StopSignals(sigset_t set) : set_(set), thread_([this] { run(); }) { thread_.detach(); }

  //! The server runs: from now on a signal stops it cleanly.
  void started() {
    const locks::MutexLock lock(mutex_);
    started_ = true;
  }
  //! Waits for a stop signal once the server runs; the signal taken.
  int wait() {
    const locks::MutexLock lock(mutex_);
    wake_.wait(mutex_, [&]() REQUIRES(mutex_) { return signal_ != 0; });
    return signal_;
  }

 private:
  void run() {
    for (;;) {
      int signal = 0;
      if (sigwait(&set_, &signal) != 0) continue;
      if (signal == SIGHUP) {
        reopen();
        continue;
      }
      const locks::MutexLock lock(mutex_);
      if (!started_) {
        std::cout << "CONDITIONS DB INTERFACE ... DIM SERVER: STOP (" << signalName(signal)
                  << ", during the start-up)" << std::endl;
        std::_Exit(0);
      }
      signal_ = signal;
      wake_.notifyAll();
      return;
    }
  }

  static void reopen() {
    cond::ServerStatus::instance().reopenMetricsFile();
    DimServer::reloadCredentials();
    printLines(
        "CONDITIONS DB INTERFACE ... SIGHUP: the metrics file is written again and the broker "
        "password file will be read again at the next connection; the server goes on\n");
  }

  sigset_t set_;
  locks::Mutex mutex_;
  locks::CondVar wake_;
  bool started_ GUARDED_BY(mutex_) = false;
  int signal_ GUARDED_BY(mutex_) = 0;
  std::thread thread_;
};

// A start-up failure ends the process with the error's own message and status 1, not a core
// dump; nothing in the program catches it.
[[noreturn]] void reportAndExit() {
  std::string message = "unknown error";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
  }
  std::cout.flush();
  std::cerr << message << std::endl;
  std::_Exit(1);
}

// Starts serving. A standby whose start is refused because the name is live on one of the
// brokers (the live server's link to another was cut) waits for it again and then rebuilds its
// lists, which must hold what that one stored meanwhile.
void startServing(const boost::shared_ptr<cool::IDatabase>& db, const dim::Settings& network) {
  for (;;) {
    try {
      DimServer::start(cond::kServerName, network);
      return;
    } catch (const dim::NameHeld& e) {
      if (!network.standby) throw;
      printLine(std::string("Conditions DB: not started: ") + e.what());
    }
    DimServer::waitForName(cond::kServerName, network);
    const locks::MutexLock lists(conditionsMutex);
    getConditions(db);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::set_terminate(reportAndExit);
  // One malloc arena for every thread: the rebuilds on the command thread then reuse the memory
  // the first snapshot (main thread) gave back, instead of growing a second heap of that size.
  // Buffers of a megabyte or more (the lists, the listing) are mapped on their own and given
  // back whole when freed; left to itself, malloc raises that threshold after the first such
  // free, and every rebuild leaves holes of a list's size in the heap.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const std::string usage =
      std::string("usage: ") + (argc > 0 ? argv[0] : "") + " <connection string>";
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    const std::string_view name =
        std::string_view(argv[0]).substr(std::string_view(argv[0]).rfind('/') + 1);  // npos + 1: 0
    std::cout << "Usage: " << name << " [--help | --version] CONNECT\n\n" << kHelp << std::flush;
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    printLine(std::string("conditions_server ") + CONDITIONS_VERSION);
    return 0;
  }
  if (argc != 2) {
    printLine(usage);
    return 1;
  }
  // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
  // sigwait: the stop signals are this program's own.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGHUP, SIG_DFL);
  const sigset_t handled = handledSignals();
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  StopSignals stop(handled);
  // Every setting, read and checked once, before anything is opened: a bad one ends the start
  // with its message (std::terminate, reportAndExit).
  const ServerConfig config = ServerConfig::fromEnv();
  const std::chrono::milliseconds follow = config.database.follow;
  cond::StartWait startWait(config.startWait);
  setRebuildConsole(config.rebuildConsole);
  cond::ServerStatus::instance().setMetricsFile(config.metricsFile);
  cond::ServiceNotifier notifier(config.notify);
  int runNumber = 3;
  int signal = 0;
  {
    cool::IDatabaseSvc& dbSvc = cool::DatabaseSvcFactory::databaseService();
    notifier.status("opening the database");
    boost::shared_ptr<cool::IDatabase> db;
    startWait.retry("the database",
                    [&] { db = dbSvc.openDatabase(argv[1], false, config.database); });
    const std::string connection = argv[1];
    cond::ServerStatus::instance().setDatabase(connection.substr(0, connection.find("://")),
                                               db->isReadOnly());
    cond::ServerStatus::instance().publishWithPresence();
    if (db->isReadOnly()) {
      printLine("Conditions DB: serving read-only, every command is refused: " +
                cond::escapedMessage(db->readOnlyReason()));
    }
    // A standby (DIM_STANDBY=1) waits here, its database open, and builds its snapshot once the
    // live server is gone, so that the lists hold what that one stored.
    notifier.status("waiting for the name on the broker");
    startWait.retry("the broker",
                    [&] { DimServer::waitForName(cond::kServerName, config.network); });
    // The lease keeps a second server of this name from taking commands even where no broker
    // shows it this one: a standby waits for it, any other server ends here.
    notifier.status("taking the lease on the database");
    if (config.withoutLease) {
      std::cerr << "Conditions DB: no lease (CONDITIONS_TEST_NO_LEASE, a build for the fault "
                   "tests)"
                << std::endl;
    } else {
      startWait.retry("the database", [&] {
        cond::takeLease(argv[1], config.network.topicPrefix + "/" + cond::kServerName,
                        config.network.standby, db->isReadOnly());
      });
    }
    notifier.status("listing the database");
    {
      const locks::MutexLock lists(conditionsMutex);  // as every build; nothing else runs yet
      getConditions(db);
    }
    DimService runNumberService(cond::kRunNumberServiceName, runNumber);
    // Each folder's current object on a retained topic of its own: published by every store,
    // and by passes of their own (over a read-only connection) once the server runs.
    std::optional<ObjectTopics> objects;
    if (config.objects.enabled) {
      boost::shared_ptr<cool::IDatabase> passDb;
      startWait.retry("the database",
                      [&] { passDb = dbSvc.openDatabase(argv[1], true, config.database); });
      objects.emplace(config.objects, passDb, follow.count() > 0);
    }
    ObjectTopics* const objectTopics = objects ? &*objects : nullptr;
    Command command(db, config.batchLimit, objectTopics, config.killAt);
    // Reads have connections of their own, read-only, one per read served at once: they never
    // wait behind a command's store on the command thread, nor hold its connection. A read in
    // hand at the stop finishes unanswered; the queued ones are dropped.
    std::vector<boost::shared_ptr<cool::IDatabase>> readDbs(config.readConnections);
    for (auto& readDb : readDbs) {
      startWait.retry("the database",
                      [&] { readDb = dbSvc.openDatabase(argv[1], true, config.database); });
    }
    ReadRequest reads(std::move(readDbs));
    notifier.status("connecting to the broker");
    startWait.retry("the broker", [&] { startServing(db, config.network); });
    // Commands are taken from now on: their rebuilds change what this reads.
    std::string held;
    {
      const locks::MutexLock lists(conditionsMutex);
      held = listsHeldBack();
      // Readers following the changes of an earlier run take this run's lists.
      announceLists();
    }
    if (!held.empty()) printLine("Conditions DB: " + held + "; commands are still served");
    printLine("");
    printLine("CONDITIONS DB INTERFACE ... DIM SERVER: START");
    printLine("");
    {
      // Other writers' commits, followed from now on (the changes since the opening included).
      Follower follower(db, follow, objectTopics);
      // Followers behind a bridge that lost changes learn it within a presence refresh.
      cond::RevisionBeat beat(config.network.presenceRefresh);
      stop.started();
      notifier.ready();
      signal = stop.wait();
      notifier.stopping();
      if (cond::leaseLost()) {
        // The command in hand waits for the lease and would hold the stop: the commands not
        // stored stay unacknowledged in the broker for the next server.
        std::cout << "CONDITIONS DB INTERFACE ... DIM SERVER: STOP (" << signalName(signal)
                  << ", the lease lost: the commands not stored stay in the broker)" << std::endl;
        std::_Exit(0);
      }
    }  // the follower's look in progress ends first: its rebuild is published whole
    // Waits for the command in hand (its store, its lists and its answer) and a pass of the
    // object topics in hand, takes no other, and clears the presence record; the commands still
    // queued stay in the broker for the next start.
    DimServer::stop();
  }  // the command, the run number and the last share of the database go: SQLite's -wal and
     // -shm files with it
  cond::ServerStatus::instance().writeStoppedMetrics();
  printLine(std::string("CONDITIONS DB INTERFACE ... DIM SERVER: STOP (") + signalName(signal) +
            ")");
  return 0;
}
