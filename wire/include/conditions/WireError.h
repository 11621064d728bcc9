// The one error of the wire rules: bytes or values that do not follow the wire's layout.
#pragma once

#include <stdexcept>

namespace cond {

//! what() names the rule broken, for a message a user can act on; never the bytes themselves.
struct WireError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

}  // namespace cond
