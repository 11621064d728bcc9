#include "ConsoleWriter.h"

#include <chrono>
#include <cstdio>
#include <system_error>

namespace {

// Bytes queued that wake the writer at once (about 60 lines of a build).
constexpr std::size_t kBlock = 4096;
// Bytes queued past which the build waits for the writer: what a console that blocks costs in
// memory, and at most what a hard crash loses.
constexpr std::size_t kBehind = 64 * 1024;
// The longest a line waits for the writer when fewer than a block have come.
constexpr auto kPeriod = std::chrono::milliseconds(5);

}  // namespace

ConsoleWriter::ConsoleWriter() {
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
  const locks::MutexLock lock(mutex_);
  room_.wait(mutex_, [&]() REQUIRES(mutex_) { return queued_.size() < kBehind; });
  const bool wasShort = queued_.size() < kBlock;
  queued_.append(lines);
  if (wasShort && queued_.size() >= kBlock) wake_.notifyAll();
}

void ConsoleWriter::line(std::string_view text) {
  std::string withNewline;
  withNewline.reserve(text.size() + 1);
  withNewline.append(text).push_back('\n');
  add(withNewline);
}

void ConsoleWriter::run() {
  std::string block;
  for (;;) {
    {
      const locks::MutexLock lock(mutex_);
      wake_.waitFor(mutex_, kPeriod,
                    [&]() REQUIRES(mutex_) { return stopping_ || queued_.size() >= kBlock; });
      if (queued_.empty()) {
        if (stopping_) return;
        continue;
      }
      block.clear();
      block.swap(queued_);  // the build goes on filling the other buffer meanwhile
      room_.notifyAll();
    }
    std::fwrite(block.data(), 1, block.size(), stdout);
    std::fflush(stdout);
  }
}
