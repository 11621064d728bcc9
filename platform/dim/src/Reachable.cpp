// A broker's TCP port tried with a bound before libmosquitto's own connect, which has none.
#include "Reachable.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "dim/Exception.h"

namespace dim::detail {

namespace {

// Waits for a non-blocking connect on fd to end by the deadline: 0 once connected, else -1
// with errno saying why.
int awaitConnected(int fd, std::chrono::steady_clock::time_point deadline) {
  pollfd p{fd, POLLOUT, 0};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  const int rc = poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
  if (rc != 1) {
    if (rc == 0) errno = ETIMEDOUT;
    return -1;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  errno = err;
  return err == 0 ? 0 : -1;
}

// Opens a TCP connection to one address of the broker by the deadline, and closes it: "" when
// it opened, else why not.
std::string tryAddress(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
  const int fd = socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return std::strerror(errno);
  int rc = ::connect(fd, ai.ai_addr, ai.ai_addrlen);
  if (rc != 0 && errno == EINPROGRESS) rc = awaitConnected(fd, deadline);
  std::string why = rc == 0 ? "" : std::strerror(errno);
  close(fd);
  return why;
}

}  // namespace

void checkReachable(const Settings& s) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(s.port);
  if (const int rc = getaddrinfo(s.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    throw BrokerError("cannot resolve broker host '" + s.host + "': " + gai_strerror(rc) +
                      "; check DIM_BROKER");
  }
  std::string why = "no address";
  const auto deadline = std::chrono::steady_clock::now() + s.connectTimeout;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    why = tryAddress(*ai, deadline);
    if (why.empty()) break;
  }
  freeaddrinfo(res);
  if (!why.empty()) {
    throw BrokerError("cannot reach the broker at " + s.address() + ": " + why +
                      "; is it running? (set DIM_BROKER=host:port)");
  }
}

}  // namespace dim::detail
