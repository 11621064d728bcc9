#include "conditions/Keys.h"

#include <cstdint>

namespace cond {

std::string startText(std::int64_t key) {
  // In unsigned arithmetic, so that the most negative key has a magnitude too.
  const bool negative = key < 0;
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(key) : static_cast<std::uint64_t>(key);
  std::string out = (negative ? "-" : "") + std::to_string(magnitude / kKeysPerStart);
  if (const std::uint64_t rest = magnitude % kKeysPerStart; rest != 0) {
    std::string fraction = std::to_string(rest);
    fraction.insert(0, 9 - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out;
}

std::string describeKey(std::int64_t key) {
  return "start " + startText(key) + " (key " + std::to_string(key) + ")";
}

}  // namespace cond
