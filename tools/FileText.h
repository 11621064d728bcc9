// Shared by the command-line tools: reading a payload from a file.
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

//! The whole content of a file, byte for byte; throws std::runtime_error naming it when unreadable.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read '" + path + "'");
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}
