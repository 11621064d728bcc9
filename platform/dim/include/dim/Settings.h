// How the layer reaches its broker. Read once from the environment by fromEnv(); tests build
// one by hand to point at a private broker.
#pragma once

#include <chrono>
#include <string>

namespace dim {

struct Settings {
  std::string host = "localhost";  //!< DIM_BROKER host part (an IPv6 address without brackets)
  int port = 1883;           //!< DIM_BROKER port part; default 1883 (8883 is not implied by TLS)
  std::string username;      //!< DIM_BROKER_USERNAME; default none (anonymous)
  std::string passwordFile;  //!< DIM_BROKER_PASSWORD_FILE; the password is its first line
  std::string caFile;        //!< DIM_BROKER_CAFILE; set: TLS, broker verified against this CA
  std::string topicPrefix = "dim";                  //!< DIM_TOPIC_PREFIX; default "dim"
  int keepAliveSeconds = 30;                        //!< MQTT keep-alive, seconds
  std::chrono::milliseconds connectTimeout{10000};  //!< bound on connecting, default 10 s
  //! DIM_PRESENCE_EXPIRY, seconds: a presence record that no live server refreshes disappears
  //! from every broker after this; default 60 s
  std::chrono::seconds presenceExpiry{60};
  //! DIM_PRESENCE_REFRESH, seconds: how often a server publishes its presence record again;
  //! default 20 s, at most half the expiry
  std::chrono::seconds presenceRefresh{20};

  //! Reads the DIM_* environment variables; throws ConfigError naming a bad one. DIM_BROKER is
  //! host, host:port, [v6addr] or [v6addr]:port; one holding '@' is refused without echoing it.
  static Settings fromEnv();
  //! Throws ConfigError unless every field is usable (port range, prefix, readable files).
  void validate() const;
  //! The password read from passwordFile ("" without one); throws ConfigError when unreadable.
  std::string password() const;
  //! "host:port" ("[v6addr]:port"), for messages.
  std::string address() const;
};

}  // namespace dim
