// The metrics file (CONDITIONS_METRICS_FILE): the counters' text put in place of the target by
// a rename, from a temporary file of a random name beside it, so that a reader sees a whole
// file and a link or other file at the target or at a guessed name is never written through.
// Written on a thread of its own: a slow or full disk never holds up the presence refresh or a
// stop. Every call may come from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace cond {

class MetricsFile {
 public:
  //! Writes to target (an absolute or relative file name); starts the writer thread.
  explicit MetricsFile(std::string target);
  //! Lets the writer go: it ends once it has written what it has, on its own.
  ~MetricsFile();
  MetricsFile(const MetricsFile&) = delete;
  MetricsFile& operator=(const MetricsFile&) = delete;

  //! Hands text to the writer, which writes the latest text it was given; never blocks.
  void post(std::string text);
  //! Writes the latest text again (nothing before the first), and says again what fails
  //! (after SIGHUP).
  void reopen();
  //! Hands text as the last one and waits until it is written or within has passed.
  void finish(std::string text, std::chrono::milliseconds within);

  struct State;  // shared with the writer thread, which may outlive this object

 private:
  std::shared_ptr<State> state_;
};

//! Writes text to target as MetricsFile's writer does, at once on this thread; returns "" when
//! written, else why not (the target is not a regular file, the folder cannot be written...).
std::string writeMetricsText(const std::string& target, const std::string& text);

}  // namespace cond
