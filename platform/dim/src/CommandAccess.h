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
  //! Gives the buffer back: a large command must not stay allocated after its handler.
  static void release(DimCommand& c) {
    std::vector<char>(1, '\0').swap(c.data_);
    setRoute(c, "", "", std::nullopt);
  }
  //! The largest payload the command takes; 0 for no bound.
  static std::size_t maxSize(const DimCommand& c) { return c.maxSize_; }
};
