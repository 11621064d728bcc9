// Answer routes and the requests' workers.
#include "Requests.h"

#include <algorithm>

#include "Guard.h"
#include "Topics.h"

namespace dim::detail {

// With logins, a message without the sender property loses its reply topic, and unnamed is set if
// it had asked for answers, which routeFrom then reports. Without logins it is judged by
// ownReplyTopic like the others, under the sender "".
Route routeOf(const std::string& prefix, const Message& m, std::size_t broker, bool logins) {
  const auto sender = m.properties.find(kSenderProperty);
  const std::optional<std::string> senderName =
      sender == m.properties.end() ? std::nullopt : std::optional<std::string>(sender->second);
  if (logins && !senderName) return {"", "", m.correlation, broker, !m.responseTopic.empty()};
  return {senderName.value_or(""),
          ownReplyTopic(prefix, m.responseTopic, senderName) ? m.responseTopic : "", m.correlation,
          broker};
}

}  // namespace dim::detail

DimRpc::Queue::Queue(std::string n, Handler h, std::size_t l, std::string b, std::size_t m,
                     Answer a, std::size_t count)
    : name(std::move(n)),
      handler(std::move(h)),
      limit(l),
      busy(std::move(b)),
      maxSize(m),
      answer_(std::move(a)) {
  // The destructor does not run when a constructor throws, so the threads already started are
  // joined here: destroying a joinable std::thread would end the process.
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
      workers.emplace_back([this] { serve(); });
    }
  } catch (...) {
    stop();
    throw;
  }
}

DimRpc::Queue::~Queue() {
  stop();
}

void DimRpc::Queue::stop() {
  {
    dim::detail::MutexLock lock(mutex);
    stopping = true;
  }
  // The mutex is free from here on, since each worker must take it to see stopping.
  wake.notifyAll();
  for (auto& w : workers) {
    if (w.joinable()) w.join();
  }
}

std::optional<DimRpc::Queue::Request> DimRpc::Queue::push(Request r) {
  std::optional<Request> refused;
  {
    dim::detail::MutexLock lock(mutex);
    if (stopping) return r;
    const std::string& sender = r.route.sender;
    if (count >= limit) {
      // Full: the sender holding the most gives up its newest, unless that is r's own.
      auto most = waiting.begin();
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        if (it->second.size() > most->second.size()) most = it;
      }
      const auto own = waiting.find(sender);
      const std::size_t held = own == waiting.end() ? 0 : own->second.size();
      // The swap must not leave r's sender holding more than the one who gives way. With limit 4,
      // A holding 3 and B 1, a new request of B's gets in (3 > 2) and both hold 2; with limit 3, A
      // holding 2 and B 1, it is given back (2 <= 2).
      if (most == waiting.end() || most->first == sender || most->second.size() <= held + 1) {
        return r;
      }
      refused = std::move(most->second.back());
      // At least one request stays behind, so the sender rightly keeps its place in turns.
      most->second.pop_back();
      --count;
    }
    auto& queue = waiting[sender];
    // A sender stands in turns once, as long as it has requests waiting. sender refers into r, so
    // it is used up before r is moved.
    if (queue.empty()) turns.push_back(sender);
    queue.push_back(std::move(r));
    ++count;
  }
  wake.notifyAll();
  return refused;
}

void DimRpc::Queue::serve() {
  for (;;) {
    Request r;
    std::uint64_t ticket = 0;
    {
      dim::detail::MutexLock lock(mutex);
      wake.waitUntil(mutex, dim::detail::CondVar::Clock::time_point::max(),
                     [&]() REQUIRES(mutex) { return stopping || count > 0; });
      if (stopping) return;
      const std::string sender = std::move(turns.front());
      turns.pop_front();
      auto it = waiting.find(sender);
      r = std::move(it->second.front());
      it->second.pop_front();
      --count;
      // Numbered under the lock that takes the request, so tickets follow the queue's order
      // whichever worker ends first.
      ticket = inHand[sender].taken++;
      if (it->second.empty()) {
        waiting.erase(it);
      } else {
        turns.push_back(sender);  // its next one after the others' turns
      }
    }
    // A handler that throws, or an answer that cannot be sent, costs this request its answer
    // (its caller times out), never the worker.
    std::string json;
    dim::detail::guarded(("the handler of request '" + name + "'").c_str(),
                         "the request gets no answer",
                         [&] { json = handler(r.bytes, r.route.sender); });
    // A copy, as moving the route would empty the name. A failed handler still hands in its
    // ticket, with json empty, or the sender's later answers would wait for it for good.
    const std::string sender = r.route.sender;
    answerInTurn(sender, ticket, std::move(r.route), std::move(json));
  }
}

void DimRpc::Queue::answerInTurn(const std::string& sender, std::uint64_t ticket,
                                 dim::detail::Route route, std::string json) {
  {
    dim::detail::MutexLock lock(mutex);
    InHand& hand = inHand[sender];  // erased only by the worker that sends its answers, below
    hand.done.emplace(ticket, std::make_pair(std::move(route), std::move(json)));
    if (hand.sending) return;  // that worker sends this one too, in its turn
    hand.sending = true;
  }
  for (;;) {
    std::pair<dim::detail::Route, std::string> answer;
    {
      dim::detail::MutexLock lock(mutex);
      InHand& hand = inHand[sender];
      // If ticket 1 is done before ticket 0, its worker finds 1 != 0 and leaves it in done; the
      // worker with ticket 0 then sends both. Once sent equals taken the entry goes, and the
      // sender's numbers start at 0 again.
      if (hand.done.empty() || hand.done.begin()->first != hand.sent) {
        hand.sending = false;
        if (hand.sent == hand.taken) inHand.erase(sender);
        return;
      }
      answer = std::move(hand.done.begin()->second);
      hand.done.erase(hand.done.begin());
      ++hand.sent;
    }
    if (answer.second.empty()) continue;
    // Sent with the queue's mutex free: onRequest pushes while holding the core's mutex, which
    // answerOn takes, so nesting them the other way could deadlock.
    dim::detail::guarded(("answering request '" + name + "'").c_str(), "the request gets no answer",
                         [&] { answer_(answer.first, answer.second); });
  }
}
