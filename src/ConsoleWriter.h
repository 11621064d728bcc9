// The console lines of a list build, written on a thread of their own. A build prints a line per
// node: written and flushed one by one on the build's thread, their system calls cost as much as
// the walk itself. Here the build only copies each line into a ring the writer reads, with no
// lock: it wakes the writer once per block, and the writer also takes what has come every few
// milliseconds, so a line reaches the console within milliseconds even while the build waits on
// the database, and the build waits for the console only at its end (or when the console falls
// a ring behind). One thread (the build) calls add and line; the writer is the object's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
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
  //! console is a ring behind.
  void add(std::string_view lines);
  //! Queues one line, adding its newline.
  void line(std::string_view text);

  // Bytes the build may run ahead of the console: what a console that blocks costs in memory,
  // and at most what a hard crash loses.
  static constexpr std::size_t kRing = 64 * 1024;

 private:
  void copyIn(std::string_view bytes);
  void waitForRoom(std::size_t bytes);
  void run();

  // Bytes [tail_, head_) of the ring (positions taken modulo its size) are queued: head_ moves
  // on the build's thread once its bytes are in, tail_ on the writer's once they are written.
  const std::unique_ptr<char[]> ring_;
  std::atomic<std::size_t> head_{0}, tail_{0};
  std::size_t wokenAt_ = 0;  // the build's: head_ when it last woke the writer

  locks::Mutex mutex_;   // guards stopping_; the condition variables wait on it
  locks::CondVar wake_;  // the writer, its one waiter: a block has gathered, or the end
  locks::CondVar room_;  // the build: the writer took what was queued
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread writer_;
};
