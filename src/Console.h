// The server's log: standard output, every line ended and flushed at once. Written with stdio,
// which gathers the line and its newline in its buffer: a snapshot prints a line per node, and
// a stream's formatting and std::endl per line cost more than the line's bytes.
#pragma once

#include <cstdio>
#include <string_view>

inline void printLine(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
