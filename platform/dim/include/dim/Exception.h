// Errors of the publish/subscribe layer, from one base; messages say what failed and what to do.
#pragma once

#include <stdexcept>
#include <string>

namespace dim {

//! Base of every error this layer raises.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

//! A setting (environment variable) that cannot be used.
class ConfigError : public Error {
  using Error::Error;
};

//! The broker cannot be reached, refused the connection, a publish or a subscription, or
//! dropped the connection.
class BrokerError : public Error {
 public:
  //! reasonCode: the MQTT 5 reason code of the broker's refusal, 0 when there was none.
  explicit BrokerError(const std::string& message, int reasonCode = 0)
      : Error(message), reasonCode_(reasonCode) {}
  //! The broker's MQTT 5 reason code (0x80 and above) when it refused, else 0.
  int reasonCode() const { return reasonCode_; }

 private:
  int reasonCode_;
};

//! A service, command or server name that is invalid or already taken.
class NameError : public Error {
  using Error::Error;
};

//! A server name that a live server holds on a broker (DimServer::start).
class NameHeld : public NameError {
  using NameError::NameError;
};

//! No live server offers the service or command asked for.
class NotFound : public Error {
  using Error::Error;
};

//! No answer within the time allowed.
class Timeout : public Error {
  using Error::Error;
};

}  // namespace dim
