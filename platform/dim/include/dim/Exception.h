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

//! The broker cannot be reached, refused the connection, or dropped it.
class BrokerError : public Error {
  using Error::Error;
};

//! A service, command or server name that is invalid or already taken.
class NameError : public Error {
  using Error::Error;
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
