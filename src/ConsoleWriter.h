// The console lines of a list build, written on a thread of their own. A build prints a line per
// node: written and flushed one by one on the build's thread, their system calls cost as much as
// the walk itself. Here the build only appends each line; the writer writes what has come, in
// order, every few milliseconds or as soon as a block has gathered, so a line reaches the console
// within milliseconds even while the build waits on the database, and the build waits for the
// console only at its end (or when the console falls a block behind).
#pragma once

#include <string>
#include <string_view>
#include <thread>

#include "locks/Mutex.h"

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

  locks::Mutex mutex_;
  locks::CondVar wake_;  // the writer, its one waiter: a block has gathered, or the end
  locks::CondVar room_;  // the build: the writer took what was queued
  std::string queued_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread writer_;
};
