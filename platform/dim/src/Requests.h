// Requests (DimRpc) and answers: where the answers to a received command or request go (Route),
// and each request's workers, which serve its queue on threads of their own, each request by one
// of them, its answer sent after those its sender asked for before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

// A request's workers: its queue and the threads that empty it, a request each at a time.
struct DimRpc::Queue {
  struct Request {
    std::string bytes;
    dim::detail::Route route;
  };
  //! Sends an answer (a JSON object's text) along a request's route.
  using Answer = std::function<void(const dim::detail::Route&, const std::string&)>;

  //! Starts workers threads (at least one); answer is called on them for each handler's
  //! non-empty answer, a sender's answers in the order its requests came.
  Queue(std::string name, Handler handler, std::size_t limit, std::string busy, std::size_t maxSize,
        Answer answer, std::size_t workers = 1);
  //! Stops the workers after the requests they serve; queued ones are dropped.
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
  //! Stops and joins the workers.
  void stop() EXCLUDES(mutex);
  //! A worker's body: serves until the destructor.
  void serve() EXCLUDES(mutex);
  //! Sends the answer to a sender's request number ticket once every earlier one of that
  //! sender's is sent (json "": nothing to send); the worker that finds the next answers ready
  //! sends them all.
  void answerInTurn(const std::string& sender, std::uint64_t ticket, dim::detail::Route route,
                    std::string json) EXCLUDES(mutex);

  const Answer answer_;
  dim::detail::Mutex mutex;
  dim::detail::CondVar wake;
  // The waiting requests by sender, served a sender at a time in turn: one sender's flood
  // neither fills the queue for the others nor puts them behind it.
  std::map<std::string, std::deque<Request>> waiting GUARDED_BY(mutex);
  std::deque<std::string> turns GUARDED_BY(mutex);  // the senders waiting, next one first
  std::size_t count GUARDED_BY(mutex) = 0;          // requests waiting, all senders
  bool stopping GUARDED_BY(mutex) = false;
  // Each sender's requests in hand, numbered as taken: answers wait here for the ones before.
  struct InHand {
    std::uint64_t taken = 0;  // requests of the sender's taken from the queue
    std::uint64_t sent = 0;   // of which answered (or with no answer to send)
    bool sending = false;     // a worker sends its answers now
    std::map<std::uint64_t, std::pair<dim::detail::Route, std::string>> done;
  };
  std::map<std::string, InHand> inHand GUARDED_BY(mutex);
  std::vector<std::thread> workers;
};
