// How the layer reaches its broker. Read once from the environment by fromEnv(), by the program
// that hands it to the layer; tests build one by hand to point at a private broker, or read one
// from a table of variables of their own.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace dim {

//! One broker of a DIM_BROKER list.
struct BrokerAddress {
  std::string host;
  int port = 1883;
  bool tls = false;  //!< written mqtts://
};

struct Settings {
  //! A variable's value by name, null when it is not set: the process's environment or a table.
  using Environment = std::function<const char*(const char* name)>;

  std::string host = "localhost";  //!< DIM_BROKER host part (an IPv6 address without brackets)
  int port = 1883;  //!< DIM_BROKER port part; default 1883 (8883 is not implied by TLS)
  //! DIM_BROKER's addresses in order when it names several (host and port are then the first);
  //! empty for one broker. A server links to every one; a client uses the first that answers.
  std::vector<BrokerAddress> brokers;
  std::string username;      //!< DIM_BROKER_USERNAME; default none (anonymous)
  std::string passwordFile;  //!< DIM_BROKER_PASSWORD_FILE; the password is its first line
  std::string caFile;        //!< DIM_BROKER_CAFILE; set: TLS, broker verified against this CA
  //! TLS to this broker even without caFile (DIM_BROKER's mqtts://), the broker's certificate
  //! then verified against the system's CA store; default false
  bool tls = false;
  std::string topicPrefix = "dim";                  //!< DIM_TOPIC_PREFIX; default "dim"
  int keepAliveSeconds = 30;                        //!< MQTT keep-alive, seconds
  std::chrono::milliseconds connectTimeout{10000};  //!< bound on connecting, default 10 s
  //! DIM_PRESENCE_EXPIRY, seconds: a presence record that no live server refreshes disappears
  //! from every broker after this; default 60 s
  std::chrono::seconds presenceExpiry{60};
  //! DIM_PRESENCE_REFRESH, seconds: how often a server publishes its presence record again;
  //! default 20 s, at most half the expiry
  std::chrono::seconds presenceRefresh{20};
  //! DIM_STANDBY=1: a server whose name a live server holds waits for it instead of failing
  bool standby = false;

  //! Reads the DIM_* environment variables; throws ConfigError naming a bad one. DIM_BROKER is a
  //! comma-separated list of host, host:port, [v6addr] or [v6addr]:port, each perhaps written
  //! mqtt://... (port 1883 by default, never TLS: refused beside DIM_BROKER_CAFILE) or
  //! mqtts://... (TLS, port 8883 by default), all with TLS or all without; one holding '@' is
  //! refused without echoing it.
  static Settings fromEnv();
  //! As fromEnv(), with the variables read from environment instead of the process's.
  static Settings fromEnv(const Environment& environment);
  //! One copy per broker (the list's, or host:port alone), each with host and port set to it
  //! and no list.
  std::vector<Settings> perBroker() const;
  //! Throws ConfigError unless every field is usable (port range, prefix, readable files).
  void validate() const;
  //! True when the connection is TLS: tls, or a caFile.
  bool usesTls() const { return tls || !caFile.empty(); }
  //! The password read from passwordFile ("" without one); throws ConfigError when unreadable.
  std::string password() const;
  //! "host:port" ("[v6addr]:port"), for messages.
  std::string address() const;
  //! Every broker's address(), joined by ", ", for messages.
  std::string addresses() const;
};

}  // namespace dim
