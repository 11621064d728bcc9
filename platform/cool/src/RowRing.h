// The rows of a listing's walk held in memory while the reads that follow it need them: a ring
// of slots that keep their buffers from one node to the next. Not thread-safe: used under the
// session's lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "Backend.h"

namespace cool::detail {

//! The rows of a walk held in memory, by their place in the walk (0 for its first row), oldest
//! first. Slots are reused, so rows keep their buffers from one node to the next.
class RowRing {
 public:
  //! The place of the oldest row held.
  std::size_t begin() const { return base_; }
  //! One past the place of the newest row held.
  std::size_t end() const { return base_ + count_; }
  //! The row at place, which must be held.
  WalkRow& operator[](std::size_t place) { return slots_[(head_ + place - base_) & mask()]; }
  //! The slot for the row at end(), held from now on.
  WalkRow& push() {
    if (count_ == slots_.size()) grow();
    ++count_;
    return (*this)[end() - 1];
  }
  //! Gives back the slot of the latest push.
  void unpush() { --count_; }
  //! Drops the oldest row; its slot keeps its buffers but not its payload.
  void popFront() {
    slots_[head_].first.reset();
    head_ = (head_ + 1) & mask();
    ++base_;
    --count_;
  }
  //! Holds no row; the next one pushed is at place base.
  void clear(std::size_t base) {
    while (count_ > 0) popFront();
    base_ = base;
    count_ = 0;
  }

 private:
  std::size_t mask() const { return slots_.size() - 1; }
  void grow() {
    std::vector<WalkRow> bigger(std::max<std::size_t>(4, 2 * slots_.size()));
    for (std::size_t k = 0; k < count_; ++k) bigger[k] = std::move(slots_[(head_ + k) & mask()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<WalkRow> slots_;  // a power of two of them
  std::size_t head_ = 0, base_ = 0, count_ = 0;
};

}  // namespace cool::detail
