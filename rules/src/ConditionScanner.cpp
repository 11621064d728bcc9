#include <conditions/ConditionScanner.h>

namespace {
constexpr std::string_view kMarker = "<condition name=\"";
}  // namespace

std::string_view conditionName(std::string_view text) {
  const std::size_t marker = text.find(kMarker);
  if (marker == std::string_view::npos) return "-";
  const std::size_t start = marker + kMarker.size();
  const std::size_t quote = text.find('"', start);
  return text.substr(start,
                     quote == std::string_view::npos ? std::string_view::npos : quote - start);
}

void ConditionScanner::scan(std::string_view chunk) {
  while (!chunk.empty()) {
    if (state_ == done) return;
    if (state_ == inName) {
      const std::size_t quote = chunk.find('"');
      name_.append(chunk.substr(0, quote));
      if (quote != std::string_view::npos) state_ = done;
      return;
    }
    if (matched_ > 0) {
      // A marker begun at the end of what came before. It holds '<' only at its start, so a
      // mismatch starts the search afresh at the byte that did not match.
      std::size_t k = 0;
      while (matched_ < kMarker.size() && k < chunk.size() && chunk[k] == kMarker[matched_]) {
        ++matched_;
        ++k;
      }
      if (matched_ == kMarker.size()) {
        state_ = inName;
        chunk.remove_prefix(k);
        continue;
      }
      if (k == chunk.size()) return;
      matched_ = 0;
      chunk.remove_prefix(k);
      continue;
    }
    const std::size_t at = chunk.find(kMarker);
    if (at != std::string_view::npos) {
      state_ = inName;
      chunk.remove_prefix(at + kMarker.size());
      continue;
    }
    // No marker here; the chunk may end with the beginning of one.
    const std::size_t lt = chunk.rfind('<', chunk.size() - 1);
    if (lt != std::string_view::npos && chunk.size() - lt < kMarker.size() &&
        kMarker.substr(0, chunk.size() - lt) == chunk.substr(lt)) {
      matched_ = chunk.size() - lt;
    }
    return;
  }
}
