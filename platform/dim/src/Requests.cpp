// Answer routes and the requests' workers.
#include "Requests.h"

#include "Guard.h"
#include "Topics.h"

namespace dim::detail {

// Works out where a message's answers go, and runs each request's handler on its own thread.
// push() adds to a bounded queue; serve() takes one request out under the mutex, runs the handler
// without it, and hands the result to the answer callback with the request's route. The destructor
// sets stopping, wakes the worker and joins it, so a running handler holds it up.
Route routeOf(const std::string& prefix, const Message& m, std::size_t broker) {
  const auto sender = m.properties.find(kSenderProperty);
  const std::optional<std::string> senderName =
      sender == m.properties.end() ? std::nullopt : std::optional<std::string>(sender->second);
  return {senderName.value_or(""),
          ownReplyTopic(prefix, m.responseTopic, senderName) ? m.responseTopic : "", m.correlation,
          broker};
}

}  // namespace dim::detail

DimRpc::Queue::Queue(std::string n, Handler h, std::size_t l, std::string b, std::size_t m,
                     Answer a)
    : name(std::move(n)),
      handler(std::move(h)),
      limit(l),
      busy(std::move(b)),
      maxSize(m),
      answer_(std::move(a)) {
  worker = std::thread([this] { serve(); });
}

DimRpc::Queue::~Queue() {
  {
    dim::detail::MutexLock lock(mutex);
    stopping = true;
  }
  wake.notifyAll();
  worker.join();
}

// The limit counts waiting requests, not the one being served: with limit 2, one runs, two wait
// and the next is refused.
bool DimRpc::Queue::push(Request r) {
  {
    dim::detail::MutexLock lock(mutex);
    if (stopping || waiting.size() >= limit) return false;
    waiting.push_back(std::move(r));
  }
  wake.notifyAll();
  return true;
}

void DimRpc::Queue::serve() {
  for (;;) {
    Request r;
    {
      dim::detail::MutexLock lock(mutex);
      wake.waitUntil(mutex, dim::detail::CondVar::Clock::time_point::max(),
                     [&]() REQUIRES(mutex) { return stopping || !waiting.empty(); });
      if (stopping) return;
      r = std::move(waiting.front());
      waiting.pop_front();
    }
    // A handler that throws, or an answer that cannot be sent, costs this request its answer
    // (its caller times out), never the worker.
    std::string json;
    dim::detail::guarded(("the handler of request '" + name + "'").c_str(),
                         "the request gets no answer",
                         [&] { json = handler(r.bytes, r.route.sender); });
    // Empty when the handler threw as well as when it returned nothing.
    if (json.empty()) continue;
    // Must run without the queue's mutex: answering takes the core's mutex, under which onRequest
    // calls push(), and the opposite order could deadlock.
    dim::detail::guarded(("answering request '" + name + "'").c_str(), "the request gets no answer",
                         [&] { answer_(r.route, json); });
  }
}
