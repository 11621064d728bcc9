// The server core's access to a DimCommand's receive buffer and answer route, which the public
// class keeps private.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dim/DimServer.h"

class DimCommandAccess {
 public:
  //! The received bytes, followed by the one NUL getData() promises.
  static void setData(DimCommand& c, std::string_view bytes) {
    c.data_.reserve(bytes.size() + 1);
    c.data_.assign(bytes.begin(), bytes.end());
    c.data_.push_back('\0');
  }
  //! Where the handler's answers go: empty replyTopic for none.
  static void setRoute(DimCommand& c, std::string sender, std::string replyTopic,
                       std::optional<std::string> correlation) {
    c.sender_ = std::move(sender);
    c.replyTopic_ = std::move(replyTopic);
    c.correlation_ = std::move(correlation);
  }
  //! One delivery of a batch: its bytes followed by one NUL, and its route.
  struct Received {
    std::vector<char> data;
    std::string sender, replyTopic;
    std::optional<std::string> correlation;
  };
  //! The deliveries a batchHandler gets, the first selected (at least one).
  static void setBatch(DimCommand& c, std::vector<Received>& deliveries) {
    c.batch_.clear();
    if (deliveries.size() > 1) {
      for (Received& r : deliveries) {
        c.batch_.push_back({std::move(r.data), std::move(r.sender), std::move(r.replyTopic),
                            std::move(r.correlation)});
      }
      c.selected_ = 0;
      DimCommand::Delivery& first = c.batch_.front();
      c.data_.swap(first.data);
      c.sender_.swap(first.sender);
      c.replyTopic_.swap(first.replyTopic);
      c.correlation_.swap(first.correlation);
      return;
    }
    c.data_ = std::move(deliveries.front().data);
    setRoute(c, std::move(deliveries.front().sender), std::move(deliveries.front().replyTopic),
             std::move(deliveries.front().correlation));
  }
  //! The most deliveries its batchHandler takes at once.
  static std::size_t batchLimit(const DimCommand& c) { return c.batchLimit_; }
  //! Gives the buffers back: a large command must not stay allocated after its handler.
  static void release(DimCommand& c) {
    std::vector<char>(1, '\0').swap(c.data_);
    setRoute(c, "", "", std::nullopt);
    std::vector<DimCommand::Delivery>().swap(c.batch_);
    c.selected_ = 0;
  }
  //! The largest payload the command takes; 0 for no bound.
  static std::size_t maxSize(const DimCommand& c) { return c.maxSize_; }
};
