// The console lines of a list build, written on a thread of their own. A build prints a line per
// node: written and flushed one by one on the build's thread, their system calls cost as much as
// the walk itself. Here the build only appends each line; the writer writes what has come, in
// order, every few milliseconds or as soon as a block has gathered, so a line reaches the console
// within milliseconds even while the build waits on the database, and the build waits for the
// console only at its end (or when the console falls a block behind).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class ConsoleWriter {
 public:
  ConsoleWriter();
  //! Returns once everything queued is written and flushed.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  //! Queues lines that end with their newline, after those queued before; waits while the
  //! console is more than a block behind.
  void add(std::string_view lines);
  //! Queues one line, adding its newline.
  void line(std::string_view text);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;  // the writer: a block has gathered, or the end
  std::condition_variable room_;  // the build: the writer took what was queued
  std::string queued_;            // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  std::thread writer_;
};
