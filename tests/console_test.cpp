// The console of a list build: written on a thread of its own, every line whole and in order,
// none kept back while the build waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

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
