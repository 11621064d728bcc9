// The server's counters, for operators: what the commands came to, the rebuilds, the lists, the
// database, the uptime. They go into the presence record (its "status") at each refresh, and,
// with a metrics file set (CONDITIONS_METRICS_FILE), into that file in the Prometheus text
// format. Counters may be bumped from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "MetricsFile.h"
#include "Outcome.h"

namespace cond {

class ServerStatus {
 public:
  //! The process's one status, made at first use.
  static ServerStatus& instance();

  //! Names the database for the record: its backend ("sqlite", "postgresql") and mode.
  void setDatabase(std::string backend, bool readOnly);
  //! Counts a command's final outcome, or, for retrying, one failed attempt tried again.
  void countOutcome(Outcome outcome);
  //! Counts a finished rebuild of the lists, with its duration and the entries listed.
  void countRebuild(std::chrono::steady_clock::duration took, std::size_t nodes,
                    std::size_t folders);

  //! The counters as a JSON object's text, for the presence record.
  std::string json() const;
  //! The counters in the Prometheus text exposition format; up: conditions_up's value.
  std::string prometheus(bool up = true) const;
  //! The file the counters are written to from now on ("": none); the first call counts, before
  //! the presence record is published.
  void setMetricsFile(const std::string& path);
  //! Hands prometheus() to the writer of the metrics file (MetricsFile), which puts it in place
  //! on its own thread; does nothing without one. A failure is reported once on stderr (again
  //! after reopenMetricsFile) and does not stop the server.
  void writeMetricsFile();
  //! The metrics file written again as last handed, its failures reported anew (SIGHUP).
  void reopenMetricsFile();
  //! At a clean stop: the metrics file says conditions_up 0, waited for a second at most.
  void writeStoppedMetrics();
  //! One line of the main counters, for the service manager's status text.
  std::string summary() const;
  //! Hands json() to the publish/subscribe layer for every presence record, and writes the
  //! metrics file at each of them.
  void publishWithPresence();

 private:
  ServerStatus();
  const std::chrono::steady_clock::time_point started_;
  std::atomic<std::uint64_t> handled_{0}, stored_{0}, already_{0}, refused_{0}, retried_{0};
  std::atomic<std::uint64_t> rebuilds_{0}, lastRebuildMicros_{0}, nodes_{0}, folders_{0};
  std::atomic<bool> readOnly_{false};
  std::atomic<std::int64_t> lastCommandMicros_{0};  // system clock, 0: none yet
  std::once_flag metricsMade_;
  std::unique_ptr<MetricsFile> metricsOwned_;   // set once, by setMetricsFile()
  std::atomic<MetricsFile*> metrics_{nullptr};  // metricsOwned_'s, once it is made
  MetricsFile* metricsFile() const { return metrics_.load(std::memory_order_acquire); }
  std::string backend_;  // set once, before the server starts
};

}  // namespace cond
