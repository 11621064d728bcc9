// What a condition update command came to, as one type for its answer, the status counters and
// the console: stored, already stored (its object found in place: a command resent), refused,
// or retrying (a failure that may pass; the only one that is not final).
#pragma once

namespace cond {

enum class Outcome { stored, alreadyStored, refused, retrying };

//! The outcome's word in answers ("outcome") and in the metrics' labels.
constexpr const char* outcomeWord(Outcome outcome) {
  switch (outcome) {
    case Outcome::stored:
      return "stored";
    case Outcome::alreadyStored:
      return "already-stored";
    case Outcome::refused:
      return "refused";
    case Outcome::retrying:
      return "retrying";
  }
  return "refused";  // not reached: the switch names every outcome
}

}  // namespace cond
