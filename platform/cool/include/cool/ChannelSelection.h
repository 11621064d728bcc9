// Which channels a browse covers, and in which order it returns objects.
#pragma once

#include <limits>

#include "cool/Types.h"

namespace cool {

class ChannelSelection {
 public:
  //! Order of the browsed objects: by channel then since (0), or by since then channel (1).
  enum Order { channelBeforeSince = 0, sinceBeforeChannel = 1 };

  //! Every channel, 0 to 4294967295.
  static ChannelSelection all(Order order = channelBeforeSince) {
    return ChannelSelection(0, std::numeric_limits<ChannelId>::max(), order);
  }
  //! The one channel given.
  explicit ChannelSelection(ChannelId channel)
      : ChannelSelection(channel, channel, channelBeforeSince) {}
  //! Channels first to last, both included (REQUIRES: first <= last).
  ChannelSelection(ChannelId first, ChannelId last, Order order)
      : first_(first), last_(last), order_(order) {}

  ChannelId firstChannel() const { return first_; }
  ChannelId lastChannel() const { return last_; }
  Order order() const { return order_; }
  //! True when the selection covers every channel.
  bool allChannels() const { return first_ == 0 && last_ == std::numeric_limits<ChannelId>::max(); }

 private:
  ChannelId first_;
  ChannelId last_;
  Order order_;
};

}  // namespace cool
