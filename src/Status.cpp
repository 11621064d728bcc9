/*
 * Keeps one process-wide tally in atomics and renders it as JSON for the presence record, as
 * Prometheus text for the metrics file and as one line for a status text. Updates come in through
 * countOutcome() and countRebuild(); the callback that publishWithPresence() registers pulls the
 * numbers out again, file first, then JSON. No lock spans the counters, so a rendering made during
 * an update can mix old and new values. The backend's name is a plain string and has to be set
 * before other threads render.
 */
#include "Status.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "dim/DimServer.h"

namespace cond {

// The static is constructed at the first call, once even with several threads calling, and the
// uptime counts from that moment.
ServerStatus& ServerStatus::instance() {
  static ServerStatus status;
  return status;
}

ServerStatus::ServerStatus() : started_(std::chrono::steady_clock::now()) {}

void ServerStatus::setDatabase(std::string backend, bool readOnly) {
  backend_ = std::move(backend);
  readOnly_ = readOnly;
}

// A command that fails twice and is then stored adds 2 to retried_, 1 to stored_ and 1 to
// handled_, so between updates handled_ equals stored_ + already_ + refused_.
void ServerStatus::countOutcome(Outcome outcome) {
  switch (outcome) {
    case Outcome::stored:
      ++stored_;
      break;
    case Outcome::alreadyStored:
      ++already_;
      break;
    case Outcome::refused:
      ++refused_;
      break;
    case Outcome::retrying:
      ++retried_;  // not the command's end: it is still being handled
      return;
  }
  // Wall-clock time, since it is reported as seconds since the epoch; uptimes use the steady
  // clock, which a clock adjustment cannot move.
  lastCommandMicros_ = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  ++handled_;
  // After the counts: a record made once this is said holds them.
  DimServer::statusChanged();
}

void ServerStatus::countRebuild(std::chrono::steady_clock::duration took, std::size_t nodes,
                                std::size_t folders) {
  ++rebuilds_;
  lastRebuildMicros_ = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  // Replaced, not added up: these describe the lists as they are now, while rebuilds_ keeps
  // growing.
  nodes_ = nodes;
  folders_ = folders;
}

namespace {
// Divides as a double to keep the fraction: 2500000 gives 2.5.
double seconds(std::uint64_t micros) {
  return static_cast<double>(micros) / 1e6;
}
}  // namespace

std::string ServerStatus::json() const {
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  const nlohmann::json j{{"commands",
                          {{"handled", handled_.load()},
                           {"stored", stored_.load()},
                           {"alreadyStored", already_.load()},
                           {"refused", refused_.load()},
                           {"retried", retried_.load()}}},
                         {"rebuilds", rebuilds_.load()},
                         {"lastRebuildSeconds", seconds(lastRebuildMicros_)},
                         {"nodesListed", nodes_.load()},
                         {"foldersListed", folders_.load()},
                         {"backend", backend_},
                         {"readOnly", readOnly_.load()},
                         {"uptimeSeconds", uptime.count()},
                         {"lastCommandTimestampSeconds",
                          seconds(static_cast<std::uint64_t>(lastCommandMicros_.load()))}};
  // Compact, on a single line; dump() throws if a string is not valid UTF-8, and backend_ is the
  // only string value here.
  return j.dump();
}

std::string ServerStatus::prometheus(bool up) const {
  const auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  std::string out;
  const auto last = lastCommandMicros_.load();
  // Appends one metric's header and samples; samples must end with a newline, as sample() makes
  // them, because the next header follows directly.
  const auto metric = [&](const char* name, const char* type, const char* help,
                          const std::string& samples) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
           samples;
  };
  // std::to_string prints a double with six decimals, just enough for microseconds (1.5 gives
  // "1.500000"), and an integer with none.
  const auto sample = [](const std::string& name, auto value) {
    return name + " " + std::to_string(value) + "\n";
  };
  const auto commands = [&](Outcome outcome, const std::atomic<std::uint64_t>& count) {
    return sample(
        std::string("conditions_commands_total{outcome=\"") + outcomeWord(outcome) + "\"}",
        count.load());
  };
  metric("conditions_up", "gauge", "1 while the server serves, 0 once it stopped cleanly.",
         sample("conditions_up", up ? 1 : 0));
  // The three samples share one header and sum to the finished commands; retries have a metric of
  // their own so that they don't inflate that sum.
  metric("conditions_commands_total", "counter", "Commands handled, by final outcome.",
         commands(Outcome::stored, stored_) + commands(Outcome::alreadyStored, already_) +
             commands(Outcome::refused, refused_));
  metric("conditions_command_retries_total", "counter",
         "Failed attempts of commands that were tried again.",
         sample("conditions_command_retries_total", retried_.load()));
  metric("conditions_rebuilds_total", "counter", "Rebuilds of the published lists.",
         sample("conditions_rebuilds_total", rebuilds_.load()));
  metric("conditions_last_rebuild_seconds", "gauge", "How long the last rebuild took.",
         sample("conditions_last_rebuild_seconds", seconds(lastRebuildMicros_)));
  metric("conditions_nodes_listed", "gauge", "Nodes in the published lists.",
         sample("conditions_nodes_listed", nodes_.load()));
  metric("conditions_folders_listed", "gauge", "Folders (not folder sets) in the published lists.",
         sample("conditions_folders_listed", folders_.load()));
  metric("conditions_read_only", "gauge", "1 when the database is served read-only.",
         sample("conditions_read_only", readOnly_ ? 1 : 0));
  metric("conditions_uptime_seconds", "gauge", "Seconds since the server started.",
         sample("conditions_uptime_seconds", uptime.count()));
  metric("conditions_last_command_timestamp_seconds", "gauge",
         "When the last command's outcome came, in seconds since the epoch (0: none yet).",
         sample("conditions_last_command_timestamp_seconds",
                seconds(static_cast<std::uint64_t>(last))));
  // The constant 1 only carries the labels. backend_ goes in unescaped, so it must hold no quote,
  // backslash or newline.
  metric("conditions_info", "gauge", "The database backend and the server's version, as labels.",
         "conditions_info{backend=\"" + backend_ + "\",version=\"" CONDITIONS_VERSION "\"} 1\n");
  return out;
}

void ServerStatus::setMetricsFile(const std::string& path) {
  // A SIGHUP may look for the file meanwhile, on the signals' thread.
  std::call_once(metricsMade_, [&] {
    // An empty path uses up the once_flag too: a later call with a real path changes nothing.
    if (path.empty()) return;
    metricsOwned_ = std::make_unique<MetricsFile>(path);
    // Pairs with the acquire load in metricsFile(): a thread that sees the pointer also sees the
    // finished object.
    metrics_.store(metricsOwned_.get(), std::memory_order_release);
  });
}

void ServerStatus::writeMetricsFile() {
  if (MetricsFile* file = metricsFile()) file->post(prometheus());
}

void ServerStatus::reopenMetricsFile() {
  if (MetricsFile* file = metricsFile()) file->reopen();
}

// Ordinary writes report conditions_up 1, so main calls this after DimServer::stop().
void ServerStatus::writeStoppedMetrics() {
  if (MetricsFile* file = metricsFile()) {
    file->finish(prometheus(false), std::chrono::seconds(1));
  }
}

std::string ServerStatus::summary() const {
  return std::to_string(handled_.load()) + " commands (" + std::to_string(stored_.load()) +
         " stored, " + std::to_string(already_.load()) + " already stored, " +
         std::to_string(refused_.load()) + " refused, " + std::to_string(retried_.load()) +
         " retries), " + std::to_string(nodes_.load()) + " nodes listed" +
         (readOnly_ ? ", read-only" : "");
}

void ServerStatus::publishWithPresence() {
  DimServer::setStatusProvider([this] {
    writeMetricsFile();
    return json();
  });
}

}  // namespace cond
