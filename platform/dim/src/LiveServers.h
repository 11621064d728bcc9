// The presence records a client follows, each live until its message expiry: a record that no
// server refreshes any more (its server died behind a bridge) stops counting. Tells which
// servers are there and which one offers a service or takes a command. Not synchronised: its
// owner holds its own lock around every call.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dim/Client.h"

namespace dim::detail {

class LiveServers {
 public:
  struct Offer {
    ServiceInfo info;
    std::string server;
  };

  //! Forgets every record: a new connection's broker sends the live ones again.
  void clear() { records_.clear(); }
  //! A server's record as received, with its message expiry; empty or unreadable (not ours to
  //! read), the server is forgotten.
  void take(const std::string& server, std::string_view payload,
            std::optional<std::chrono::seconds> expiry);
  //! The live servers' records, by name.
  std::vector<ServerInfo> live() const;
  //! The service as the first live server offering it has it, or nothing.
  std::optional<Offer> offering(const std::string& service) const;
  //! True when a live server takes command (or, with request, answers it).
  bool takes(const std::string& command, bool request) const;

 private:
  struct Record {
    ServerInfo info;
    std::optional<std::chrono::steady_clock::time_point> until;  // its message expiry
  };
  static bool live(const Record& r);

  std::map<std::string, Record> records_;  // by server name
};

}  // namespace dim::detail
