// The server's log: standard output, every line ended and flushed at once.
#pragma once

#include <iostream>
#include <string_view>

inline void printLine(std::string_view line) {
  std::cout << line << std::endl;
}
