// HOST[:PORT] and comma-separated lists of them, as the broker setting and the database's
// connection string write them: a name, an IPv4 address, [IPv6] (brackets required, so that its
// colons are never mistaken for a port), or, where a caller allows it, a socket directory. A
// caller that takes URLs ("mqtt://host:port") splits the scheme off first (splitScheme).
// Each layer wraps the reason of a refusal in its own error, naming its own setting.
#pragma once

#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hostport {

//! A refused address; what() says what is wrong with it, never the address itself.
struct Invalid : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct HostPort {
  std::string host;
  int port = 0;  //!< 0 when none was given
};

//! The entries of a comma-separated list, empty ones included (the caller decides on those).
inline std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> items;
  for (std::size_t begin = 0;;) {
    const std::size_t comma = list.find(',', begin);
    items.push_back(list.substr(begin, comma == std::string_view::npos ? comma : comma - begin));
    if (comma == std::string_view::npos) return items;
    begin = comma + 1;
  }
}

//! An address split at its "SCHEME://", as in "mqtt://host:1883": the scheme in lower case
//! (schemes are case-insensitive), "" when there is none, and what follows it.
struct Schemed {
  std::string scheme;
  std::string_view rest;
};

inline Schemed splitScheme(std::string_view item) {
  const std::size_t at = item.find("://");
  // A scheme is letters, digits, '+', '-' and '.'; anything else before "://" is no scheme.
  if (at == std::string_view::npos || at == 0 ||
      item.substr(0, at).find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789+-.") != std::string_view::npos) {
    return {"", item};
  }
  std::string scheme(item.substr(0, at));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return {scheme, item.substr(at + 3)};
}

namespace detail {

// An item cut into its host and the text after its ':', before either is checked.
struct Split {
  std::string_view host;
  std::string_view port;
  bool hasPort = false;
};

// "[v6]" or "[v6]:port".
inline Split splitBracketed(std::string_view item) {
  const std::size_t close = item.find(']');
  if (close == std::string_view::npos)
    throw Invalid("the '[' of an IPv6 address has no ']' closing it");
  if (close + 1 == item.size()) return {item.substr(1, close - 1), {}, false};
  if (item[close + 1] != ':') throw Invalid("only ':port' may follow ']'");
  return {item.substr(1, close - 1), item.substr(close + 2), true};
}

// An absolute socket directory, which may hold ':': a port only when digits follow its last ':'.
inline Split splitSocketDirectory(std::string_view item) {
  const std::size_t colon = item.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == item.size() ||
      item.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
    return {item, {}, false};
  }
  return {item.substr(0, colon), item.substr(colon + 1), true};
}

// A name or an IPv4 address, perhaps with ":port".
inline Split splitPlain(std::string_view item) {
  const std::size_t colon = item.find(':');
  if (colon == std::string_view::npos) return {item, {}, false};
  if (item.substr(colon, 3) == "://") {
    throw Invalid("a scheme ('" + std::string(item.substr(0, colon)) +
                  "://') is not taken here: write host[:port]");
  }
  if (item.find(':', colon + 1) != std::string_view::npos) {
    throw Invalid("write an IPv6 address in brackets: [address]:port");
  }
  return {item.substr(0, colon), item.substr(colon + 1), true};
}

inline int parsePort(std::string_view port) {
  if (port.empty()) throw Invalid("the port after the host is empty");
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    throw Invalid("the port after the host must be a number from 1 to 65535");
  }
  return value;
}

}  // namespace detail

//! One HOST[:PORT]; with socketDirectories, an absolute path (which may hold ':') is a host,
//! ending in :PORT only when digits follow its last ':'. Throws Invalid.
inline HostPort parse(std::string_view item, bool socketDirectories = false) {
  const detail::Split split = !item.empty() && item.front() == '[' ? detail::splitBracketed(item)
                              : socketDirectories && !item.empty() && item.front() == '/'
                                  ? detail::splitSocketDirectory(item)
                                  : detail::splitPlain(item);
  if (split.host.empty()) throw Invalid("the host is empty (use host[:port] or [address]:port)");
  return {std::string(split.host), split.hasPort ? detail::parsePort(split.port) : 0};
}

}  // namespace hostport
