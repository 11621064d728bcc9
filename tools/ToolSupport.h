// What the command-line tools share: reading a payload file with a bound, and splitting a
// list of NUL-ended entries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tools {

//! The bytes of a regular file, at most limit of them; throws std::runtime_error naming the
//! file when it cannot be read, is a directory or a special file, or holds more than limit.
std::string readFile(const std::string& path, std::size_t limit);

//! The entries of a list of NUL-ended entries, back to back (a last entry without its NUL is
//! taken whole).
std::vector<std::string> splitList(const std::string& list);

}  // namespace tools
