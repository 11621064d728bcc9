// TCP on 127.0.0.1 for the tests' own peers and proxies, which stand where a broker or a
// database would: a listener on a free port, a connection to a port, and a proxy whose hooks
// see, hold or drop what passes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

//! The address of port on 127.0.0.1 (0: any free port, for a bind).
inline sockaddr_in loopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  return addr;
}

//! A socket listening on a free port of 127.0.0.1, that port in port; throws when it cannot.
inline int listenOnLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = loopbackAddress(0);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot listen on a loopback port");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

//! A socket connected to port on 127.0.0.1, or -1 when nothing accepts there.
inline int connectToLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = loopbackAddress(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

//! Sends all of bytes; false when the connection failed first.
inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

//! A TCP proxy on a free loopback port: each client that connects gets a link of its own to the
//! peer, and the hooks, on the proxy's one thread, decide what passes. State is what a hook keeps
//! per link. Declare it after what its hooks use, so that it stops before that goes.
template <class State>
class LoopbackProxy {
 public:
  struct Link {
    int client, peer;
    State state{};
  };
  struct Hooks {
    //! A new connection to the peer, or -1 to turn the client away.
    std::function<int()> connectPeer;
    //! The bytes that came from the client, from the peer; false closes the link.
    std::function<bool(Link&, std::string_view)> fromClient, fromPeer;
    //! Whether the client's bytes are read now (false leaves them waiting in its socket).
    std::function<bool(const Link&)> readsClient = [](const Link&) { return true; };
  };

  explicit LoopbackProxy(Hooks hooks)
      : hooks_(std::move(hooks)), listener_(listenOnLoopback(port_)) {
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackProxy() {
    stop_ = true;
    thread_.join();
    for (const Link& l : links_) close(l.client), close(l.peer);
    close(listener_);
  }
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;
  int port() const { return port_; }

 private:
  void accept() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int peer = hooks_.connectPeer();
    if (peer < 0) {
      close(client);
      return;
    }
    links_.push_back({client, peer});
  }
  // Reads what came on fd and hands it to hook; false when the link is to be closed.
  static bool pass(int fd, Link& l, const std::function<bool(Link&, std::string_view)>& hook) {
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 && hook(l, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Link& l : links_)
        fds.insert(fds.end(), {{l.client, POLLIN, 0}, {l.peer, POLLIN, 0}});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        accept();
        continue;  // fds no longer lines up with links_
      }
      for (std::size_t i = 0; i < links_.size(); ++i) {
        Link& l = links_[i];
        bool open = true;
        if (fds[1 + 2 * i].revents != 0 && hooks_.readsClient(l))
          open = pass(l.client, l, hooks_.fromClient);
        if (open && fds[2 + 2 * i].revents != 0) open = pass(l.peer, l, hooks_.fromPeer);
        if (!open) {
          close(l.client);
          close(l.peer);
          links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
          break;  // fds no longer lines up with links_
        }
      }
    }
  }

  Hooks hooks_;
  int port_ = 0;  // before listener_, which sets it
  int listener_;
  std::vector<Link> links_;  // the proxy's thread only
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
