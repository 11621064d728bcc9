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

//! A line that goes out, in its order, with the next flush (printLine's or flushConsole's): the
//! lines of a batch of commands are written together before its commit, not one write each.
inline void printLineLater(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

inline void flushConsole() {
  std::fflush(stdout);
}

//! Writes lines that end with their newline, at once, and flushes them.
inline void printLines(std::string_view lines) {
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
}
