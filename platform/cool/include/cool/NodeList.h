// The node paths of a listing. A database hands its listing out as it reads it (a Source): one
// pass from begin() to end() reads each path as the iterator reaches it and keeps none, so a
// walk of a million nodes never holds its listing. Anything else (size(), view(), a second
// pass, a copy, a comparison) reads the whole listing into one buffer, each path followed by a
// NUL, and answers from it. Iterating gives each path as a std::string (valid until the
// iterator moves on). Not thread-safe; copy to share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cool {

class NodeList {
 public:
  //! Where a listing's paths come from as they are read (a database handle's walk).
  class Source {
   public:
    virtual ~Source() = default;
    //! Replaces path (the path given before it, empty at the start) by the next one; false once
    //! there is none.
    virtual bool next(std::string& path) = 0;
    //! Every path of the listing, read whole (a listing read in part before: as the database
    //! holds it now; nodes are never removed, so it holds every path the listing had).
    virtual NodeList whole() = 0;
  };

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string*;
    using reference = const std::string&;

    const_iterator() = default;
    const_iterator(const NodeList* list, std::size_t i) : list_(list), i_(i) {}
    //! The path, in a string of the iterator's own (of the list's, while it streams).
    const std::string& operator*() const;
    const std::string* operator->() const { return &**this; }
    const_iterator& operator++();
    //! Advances; in a pass that streams, the copy returned holds its path but cannot advance
    //! (an input iterator).
    const_iterator operator++(int);
    bool operator==(const const_iterator& other) const;

   private:
    bool atEnd() const;
    const NodeList* list_ = nullptr;
    std::size_t i_ = 0;
    mutable std::string current_;
    bool held_ = false;  // current_ holds the path (a copy taken from a pass that streams)
  };

  NodeList() = default;
  //! The listing source hands out (see Source).
  explicit NodeList(std::shared_ptr<Source> source) : source_(std::move(source)) {}
  //! The list of these paths (for tests and small listings).
  NodeList(std::initializer_list<std::string_view> paths);
  //! A copy reads the listing whole first: a stream has one reader.
  NodeList(const NodeList& other);
  NodeList& operator=(const NodeList& other);
  NodeList(NodeList&&) noexcept = default;
  NodeList& operator=(NodeList&&) noexcept = default;
  ~NodeList();

  //! Makes room for count paths of bytes bytes in all, before they are added.
  void reserve(std::size_t count, std::size_t bytes);
  //! Adds a path at the end; a NUL in it ends it there.
  void push_back(std::string_view path);

  std::size_t size() const;
  bool empty() const { return size() == 0; }
  //! The path at position i, without a copy (REQUIRES: i < size()).
  std::string_view view(std::size_t i) const;
  //! A copy of the path at position i (REQUIRES: i < size()).
  std::string operator[](std::size_t i) const { return std::string(view(i)); }
  //! Every path, each followed by a NUL, back to back.
  std::string_view bytes() const;
  //! The first pass over a listing its source has not yet given streams it (see above).
  const_iterator begin() const;
  const_iterator end() const { return {this, kEnd}; }

  bool operator==(const NodeList& other) const;
  bool operator==(const std::vector<std::string>& paths) const;

 private:
  static constexpr std::size_t kEnd = static_cast<std::size_t>(-1);
  // Reads what the source holds whole, unless the list holds its paths already.
  void settle() const;
  // The next path of the stream into streamed_; false (and the stream over) once there is none.
  bool pull() const;

  mutable std::vector<char> bytes_;
  mutable std::vector<std::uint32_t> starts_;
  mutable std::shared_ptr<Source> source_;  // while the paths are still the source's
  mutable bool streaming_ = false;          // a pass is reading the source
  mutable bool streamDone_ = false;         // and has read it to its end
  mutable std::string streamed_;            // the latest path that pass read
};

//! Prints the paths as {"/", "/a"}, for test failures.
std::ostream& operator<<(std::ostream& os, const NodeList& list);

}  // namespace cool
