// Validity keys as the wire and its users see them: the key range, and the command's interval
// start N as the key N x 10^9.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace cond {

//! The first key and the end of the key range (an object valid "to the end" ends there).
inline constexpr std::int64_t kKeyMin = 0;
inline constexpr std::int64_t kKeyMax = std::numeric_limits<std::int64_t>::max();

//! Keys per interval start: a command's start N is the key N x 10^9.
inline constexpr std::int64_t kKeysPerStart = 1000000000;

//! A key as an interval start: "30" for 30000000000, "0.000000005" for 5, "-1.5" for
//! -1500000000 (a fraction only when there is one, without trailing zeros).
std::string startText(std::int64_t key);

//! A key for a person, in both units: "start 30 (key 30000000000)".
std::string describeKey(std::int64_t key);

}  // namespace cond
