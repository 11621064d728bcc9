// The node paths of a listing: a sequence of strings held in one buffer, each path followed by
// a NUL, so a listing of a million nodes costs little more than its bytes. Iterating gives each
// path as a std::string (valid until the iterator moves on). Not thread-safe; copy to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace cool {

class NodeList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    const_iterator() = default;
    const_iterator(const NodeList* list, std::size_t i) : list_(list), i_(i) {}
    //! The path, in a string of the iterator's own.
    const std::string& operator*() const {
      current_.assign(list_->view(i_));
      return current_;
    }
    const std::string* operator->() const { return &**this; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return i_ == other.i_; }

   private:
    const NodeList* list_ = nullptr;
    std::size_t i_ = 0;
    mutable std::string current_;
  };

  NodeList() = default;
  //! The list of these paths (for tests and small listings).
  NodeList(std::initializer_list<std::string_view> paths);

  //! Makes room for count paths of bytes bytes in all, before they are added.
  void reserve(std::size_t count, std::size_t bytes);
  //! Adds a path at the end; a NUL in it ends it there.
  void push_back(std::string_view path);

  std::size_t size() const { return starts_.size(); }
  bool empty() const { return starts_.empty(); }
  //! The path at position i, without a copy (REQUIRES: i < size()).
  std::string_view view(std::size_t i) const;
  //! A copy of the path at position i (REQUIRES: i < size()).
  std::string operator[](std::size_t i) const { return std::string(view(i)); }
  //! Every path, each followed by a NUL, back to back.
  std::string_view bytes() const { return {bytes_.data(), bytes_.size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  bool operator==(const NodeList& other) const = default;
  bool operator==(const std::vector<std::string>& paths) const;

 private:
  std::vector<char> bytes_;
  std::vector<std::uint32_t> starts_;
};

//! Prints the paths as {"/", "/a"}, for test failures.
std::ostream& operator<<(std::ostream& os, const NodeList& list);

}  // namespace cool
