// Requests (DimRpc) and answers: where the answers to a received command or request go (Route),
// and each request's worker, which serves its queue one request at a time on its own thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "MqttLink.h"
#include "Mutex.h"
#include "dim/DimServer.h"

namespace dim::detail {

// Where the answers to a received command or request go: its sender as the broker named it, and
// its response topic only when that is one of the sender's own reply topics (any other, a
// service, the presence record, another user's replies, gets nothing at all).
// On a broker with logins only a sender the broker named is answered: one without is not
// vouched for by anyone (a broker without the deploy/ guard, or a will it let through).
struct Route {
  std::string sender;
  std::string replyTopic;  // "" for no answers
  std::optional<std::string> correlation;
  std::size_t broker = 0;  // the broker it came on, which carries its answers
  bool unnamed = false;    // it asked for answers, but the broker (with logins) named no sender
};
//! The route of message m, received on broker number broker; logins: the server logs in there.
Route routeOf(const std::string& prefix, const Message& m, std::size_t broker, bool logins);

}  // namespace dim::detail

// A request's worker: its queue and the thread that empties it, one request at a time.
struct DimRpc::Queue {
  struct Request {
    std::string bytes;
    dim::detail::Route route;
  };
  //! Sends an answer (a JSON object's text) along a request's route.
  using Answer = std::function<void(const dim::detail::Route&, const std::string&)>;

  //! Starts the worker; answer is called on it for each handler's non-empty answer.
  Queue(std::string name, Handler handler, std::size_t limit, std::string busy, std::size_t maxSize,
        Answer answer);
  //! Stops the worker after the request it serves; queued ones are dropped.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  //! Queues r, or gives back the request to answer busy: r itself when the queue is full and
  //! r's sender holds a fair part of it (or more) already, else the newest request of the
  //! sender who holds the most, which makes room for r. Nothing when nobody is turned away.
  std::optional<Request> push(Request r) EXCLUDES(mutex);

  const std::string name;
  const Handler handler;
  const std::size_t limit;
  const std::string busy;
  const std::size_t maxSize;

 private:
  //! The worker's body: serves until the destructor.
  void serve() EXCLUDES(mutex);

  const Answer answer_;
  dim::detail::Mutex mutex;
  dim::detail::CondVar wake;
  // The waiting requests by sender, served a sender at a time in turn: one sender's flood
  // neither fills the queue for the others nor puts them behind it.
  std::map<std::string, std::deque<Request>> waiting GUARDED_BY(mutex);
  std::deque<std::string> turns GUARDED_BY(mutex);  // the senders waiting, next one first
  std::size_t count GUARDED_BY(mutex) = 0;          // requests waiting, all senders
  bool stopping GUARDED_BY(mutex) = false;
  std::thread worker;
};
