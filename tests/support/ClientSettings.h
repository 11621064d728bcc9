// The publish/subscribe layer's settings for clients of the tests' private brokers.
#pragma once

#include <vector>

#include "dim/Settings.h"
#include "support/Support.h"

namespace testing_support {

//! A client of these brokers, in this order (the first that answers, the next on a loss).
inline dim::Settings settingsOf(const std::vector<const Broker*>& brokers) {
  dim::Settings s;
  s.host = "127.0.0.1";
  s.port = brokers.front()->port();
  if (brokers.size() > 1) {
    for (const Broker* b : brokers) s.brokers.push_back({"127.0.0.1", b->port()});
  }
  return s;
}
//! A client of one broker.
inline dim::Settings settingsOf(const Broker& broker) {
  return settingsOf(std::vector<const Broker*>{&broker});
}

}  // namespace testing_support
