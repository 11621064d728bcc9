#include "Path.h"

#include <array>
#include <cstdio>
#include <optional>
#include <string_view>

#include "cool/Exception.h"
#include "cool/IDatabase.h"

namespace cool::detail {

namespace {
constexpr bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// The reason a path is malformed, or nothing when it is well formed. Called for every node a
// snapshot lists, so it allocates nothing for a good path.
std::optional<std::string> fault(std::string_view path) {
  if (path.empty()) return "it is empty";
  if (path[0] != '/') return "it does not start with '/'";
  if (path == "/") return std::nullopt;
  if (path.back() == '/') return "it ends with '/'";
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component.empty()) return "it has an empty component ('//')";
    if (component == "." || component == "..") {
      return "it has a '" + std::string(component) + "' component";
    }
    for (char c : component) {
      if (!allowed(c)) {
        return "component '" + printable(std::string(component)) + "' has the character '" +
               printable(std::string(1, c)) + "' (allowed: letters, digits, '_', '-', '.')";
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}
}  // namespace

void validatePath(const std::string& path) {
  if (auto why = fault(path)) {
    throw InvalidPath("invalid node path '" + printable(path) + "': " + *why);
  }
}

// allowed() as a table, for the one-pass check below.
constexpr std::array<bool, 256> kAllowed = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = allowed(static_cast<char>(c));
  return table;
}();

bool isValidPath(std::string_view path) {
  // One pass without the reasons: asked for every node a snapshot lists. A path it doubts is
  // judged by fault(), so both always agree.
  if (path.size() < 2 || path[0] != '/' || path.back() == '/') return !fault(path).has_value();
  std::size_t start = 1;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::size_t n = i - start;
      if (n == 0 || (n == 1 && path[start] == '.') ||
          (n == 2 && path[start] == '.' && path[start + 1] == '.')) {
        return false;
      }
      start = i + 1;
    } else if (!kAllowed[static_cast<unsigned char>(path[i])]) {
      return false;
    }
  }
  return true;
}

std::string parentPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace cool::detail

namespace cool {
void validatePath(const std::string& path) {
  detail::validatePath(path);
}
}  // namespace cool
