// The console of a list build: written on a thread of its own, every line whole and in order,
// none kept back while the build waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "ConsoleWriter.h"
#include "support/Support.h"

namespace {

using namespace testing_support;

// Standard output sent to a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& file) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }
  StdoutToFile(const StdoutToFile&) = delete;
  StdoutToFile& operator=(const StdoutToFile&) = delete;

 private:
  int saved_ = -1;
};

TEST(ConsoleWriterTest, WritesEveryLineWholeAndInOrder) {
  TempDir dir;
  const std::string file = dir.file("out");
  std::string expected;
  {
    StdoutToFile redirect(file);
    ConsoleWriter console;
    // Megabytes, far more than the writer lets the build run ahead, in lines of both calls.
    std::string line;
    for (int i = 0; i < 200000; ++i) {
      line = "    NODE:/Conditions/S" + std::to_string(i % 97) + "/F" + std::to_string(i);
      if (i % 1000 == 999) {
        console.line(line);
        line.push_back('\n');
      } else {
        line.push_back('\n');
        console.add(line);
      }
      expected += line;
    }
  }
  EXPECT_TRUE(readFile(file) == expected) << "the console differs from the lines queued";
}

// Lines of every length against the ring the build copies into: ones that end exactly at its
// end, that wrap round it, that are longer than it (a long note), none lost or reordered.
TEST(ConsoleWriterTest, LinesOfAnyLengthAroundTheRingComeWholeInOrder) {
  TempDir dir;
  const std::string file = dir.file("out");
  const std::size_t ring = ConsoleWriter::kRing;
  const std::size_t lengths[] = {1, ring - 1, ring, ring + 1, 3 * ring + 7, 4095, 4096, 4097, 17};
  std::string expected;
  {
    StdoutToFile redirect(file);
    ConsoleWriter console;
    for (int round = 0; round < 5; ++round) {
      for (const std::size_t n : lengths) {
        std::string text(n - 1, static_cast<char>('a' + (expected.size() % 26)));
        if (n % 2 == 0) {
          console.line(text);
          text.push_back('\n');
        } else {
          text.push_back('\n');
          console.add(text);
        }
        expected += text;
      }
    }
  }
  const std::string seen = readFile(file);
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected) << "the console differs from the lines queued";
}

// A console nobody reads (a stalled pipe): the build stops a ring ahead of it instead of
// gathering without bound, and goes on, nothing lost, once the console drains.
TEST(ConsoleWriterTest, TheBuildWaitsForAStalledConsoleAndLosesNothing) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  std::string expected;
  for (int i = 0; i < 40000; ++i) expected += "    NODE:/Stalled/F" + std::to_string(i) + "\n";
  std::atomic<std::size_t> queued{0};
  std::atomic<bool> done{false};
  std::thread build([&] {
    ConsoleWriter console;
    for (std::size_t at = 0; at < expected.size();) {
      const std::size_t end = expected.find('\n', at) + 1;
      console.add(std::string_view(expected).substr(at, end - at));
      queued = at = end;
    }
    done = true;
  });
  // The pipe holds what the kernel buffers, the ring what the build ran ahead, the writer's
  // stdio buffer a little: no more.
  const int piped = ::fcntl(fds[0], F_GETPIPE_SZ);
  EXPECT_TRUE(eventually([&] { return queued.load() > 0; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(done.load());
  EXPECT_LE(queued.load(), static_cast<std::size_t>(piped) + ConsoleWriter::kRing + 65536);
  std::string seen;
  char chunk[65536];
  pollfd in{fds[0], POLLIN, 0};
  while (seen.size() < expected.size() && ::poll(&in, 1, 10000) > 0) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  build.join();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(fds[0]);
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_TRUE(seen == expected) << "the console differs from the lines queued";
}

TEST(ConsoleWriterTest, ALineIsWrittenWhileNoOtherComes) {
  TempDir dir;
  const std::string file = dir.file("out");
  std::string seen;
  {
    StdoutToFile redirect(file);
    ConsoleWriter console;
    console.add("    NODE:/waits\n");
    // The build waits on the database: the line is out meanwhile, not at the build's end.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((seen = readFile(file)).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(seen, "    NODE:/waits\n");
}

}  // namespace
