#include "ConsoleWriter.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

namespace {

// Bytes queued that wake the writer at once: half the ring, so that the build fills one half
// while the writer writes the other (each wake-up costs both threads a switch; at 4 KiB they
// were a tenth of a start).
constexpr std::size_t kBlock = ConsoleWriter::kRing / 2;
// The longest a line waits for the writer when fewer than a block have come.
constexpr auto kPeriod = std::chrono::milliseconds(5);

}  // namespace

ConsoleWriter::ConsoleWriter() : ring_(std::make_unique_for_overwrite<char[]>(kRing)) {
  try {
    writer_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had (the process's limit): the lines are written as they come.
  }
}

ConsoleWriter::~ConsoleWriter() {
  {
    const locks::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notifyAll();
  if (writer_.joinable()) writer_.join();
}

void ConsoleWriter::add(std::string_view lines) {
  if (!writer_.joinable()) {
    std::fwrite(lines.data(), 1, lines.size(), stdout);
    std::fflush(stdout);
    return;
  }
  // Lines longer than the ring go in pieces, each as soon as the writer has made room for it.
  while (lines.size() > kRing) {
    copyIn(lines.substr(0, kRing));
    lines.remove_prefix(kRing);
  }
  copyIn(lines);
}

void ConsoleWriter::line(std::string_view text) {
  // One copy of the line and its newline: the writer never sees the one without the other.
  std::string withNewline;
  withNewline.reserve(text.size() + 1);
  withNewline.append(text).push_back('\n');
  add(withNewline);
}

// On the build's thread: copies bytes (at most the ring) in, then lets the writer see them.
void ConsoleWriter::copyIn(std::string_view bytes) {
  waitForRoom(bytes.size());
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t at = head % kRing;
  const std::size_t first = std::min(bytes.size(), kRing - at);
  std::memcpy(ring_.get() + at, bytes.data(), first);
  std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
  head_.store(head + bytes.size(), std::memory_order_release);
  if (head + bytes.size() - wokenAt_ >= kBlock) {
    wokenAt_ = head + bytes.size();
    // Taken and let go so that a writer about to wait sees the bytes or the notice.
    { const locks::MutexLock lock(mutex_); }
    wake_.notifyAll();
  }
}

// On the build's thread: returns once the ring has room for bytes.
void ConsoleWriter::waitForRoom(std::size_t bytes) {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const auto roomy = [&] { return head - tail_.load(std::memory_order_acquire) + bytes <= kRing; };
  if (roomy()) return;
  const locks::MutexLock lock(mutex_);
  wake_.notifyAll();  // whatever the writer waits for, the ring is full
  room_.wait(mutex_, roomy);
}

void ConsoleWriter::run() {
  for (;;) {
    bool stopping = false;
    {
      const locks::MutexLock lock(mutex_);
      wake_.waitFor(mutex_, kPeriod, [&]() REQUIRES(mutex_) {
        return stopping_ ||
               head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_relaxed) >=
                   kBlock;
      });
      stopping = stopping_;
    }
    // Read after stopping_: once it is set, every byte of the build is in.
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (head == tail) {
      if (stopping) return;
      continue;
    }
    const std::size_t at = tail % kRing;
    const std::size_t first = std::min(head - tail, kRing - at);
    std::fwrite(ring_.get() + at, 1, first, stdout);
    std::fwrite(ring_.get(), 1, head - tail - first, stdout);
    std::fflush(stdout);
    tail_.store(head, std::memory_order_release);
    { const locks::MutexLock lock(mutex_); }  // a build about to wait sees the room or the notice
    room_.notifyAll();
  }
}
