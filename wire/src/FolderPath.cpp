/*
 * Decides whether a node path is well formed and words the refusal. folderPathFault returns the
 * first fault it meets, or nullopt for a valid path, and checkFolderPath turns a fault into a
 * WireError that also quotes the path.
 */
#include "conditions/FolderPath.h"

#include <cstdio>

#include "conditions/WireError.h"

namespace cond {

namespace {
constexpr bool allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Every byte outside printable ASCII, and the backslash, as \xNN: the database's quoting, so
// that both refusals read alike.
std::string quoted(std::string_view text) {
  std::string out;
  // As unsigned char, byte 0xe9 prints as \xe9; a negative char would be sign-extended to more
  // digits.
  for (const unsigned char c : text) {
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
}  // namespace

std::optional<std::string> folderPathFault(std::string_view path) {
  if (path.empty()) return "it is empty";
  if (path[0] != '/') return "it does not start with '/'";
  // The root has to pass before the next test, which would refuse it for its trailing slash.
  if (path == "/") return std::nullopt;
  if (path.back() == '/') return "it ends with '/'";
  // For "/a/b" the components start at 1 and 3; the second ends at 4, the size, so start becomes 5
  // and the loop stops.
  for (std::size_t start = 1; start <= path.size();) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view component = path.substr(start, end - start);
    if (component.empty()) return "it has an empty component ('//')";
    if (component == "." || component == "..") {
      return "it has a '" + std::string(component) + "' component";
    }
    for (const char c : component) {
      if (!allowed(c)) {
        return "component '" + quoted(component) + "' has the character '" +
               quoted(std::string_view(&c, 1)) + "' (allowed: letters, digits, '_', '-', '.')";
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

void checkFolderPath(std::string_view path) {
  if (auto why = folderPathFault(path)) {
    throw WireError("invalid node path '" + quoted(path) + "': " + *why);
  }
}

}  // namespace cond
