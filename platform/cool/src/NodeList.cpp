/*
 * Keeps node paths back to back in one byte buffer, each closed by a NUL, with a second array of
 * start offsets for access by index. A list may instead begin with a source that yields paths on
 * demand: the first begin() streams from it one path at a time, while indexed access, edits,
 * copies and comparisons first call settle(), which fetches the whole listing and drops the
 * source. Iterators carry an index, so one begun on the stream can go on after that switch.
 */
#include "cool/NodeList.h"

#include <cstring>
#include <limits>
#include <ostream>

#include "cool/Exception.h"

namespace cool {

NodeList::NodeList(std::initializer_list<std::string_view> paths) {
  for (auto p : paths) push_back(p);
}

NodeList::NodeList(const NodeList& other) {
  other.settle();
  bytes_ = other.bytes_;
  starts_ = other.starts_;
}

NodeList& NodeList::operator=(const NodeList& other) {
  if (this != &other) {
    other.settle();
    NodeList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

NodeList::~NodeList() = default;

void NodeList::settle() const {
  if (!source_) return;
  NodeList whole = source_->whole();
  whole.settle();  // a source gives its paths, not another stream; but never trust that
  // Taken over only once whole() has succeeded, so a source that throws leaves this list as it
  // was.
  bytes_ = std::move(whole.bytes_);
  starts_ = std::move(whole.starts_);
  source_.reset();
  streaming_ = streamDone_ = false;
  streamed_.clear();
  streamed_.shrink_to_fit();
}

bool NodeList::pull() const {
  if (streamDone_ || !source_->next(streamed_)) {
    streamDone_ = true;
    return false;
  }
  return true;
}

void NodeList::reserve(std::size_t count, std::size_t bytes) {
  settle();
  starts_.reserve(count);
  bytes_.reserve(bytes + count);
}

void NodeList::push_back(std::string_view path) {
  settle();
  // A NUL inside a path would break the layout, so the path is cut there: "/a\0b" is stored as
  // "/a".
  path = path.substr(0, std::min(path.find('\0'), path.size()));
  // Starts are 32-bit offsets, so the buffer with this path and its NUL must stay within their
  // range.
  if (bytes_.size() + path.size() + 1 > std::numeric_limits<std::uint32_t>::max()) {
    throw StorageError("the node listing holds more than 4 GiB of paths");
  }
  starts_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  bytes_.insert(bytes_.end(), path.begin(), path.end());
  bytes_.push_back('\0');
}

std::size_t NodeList::size() const {
  settle();
  return starts_.size();
}

std::string_view NodeList::view(std::size_t i) const {
  settle();
  const std::size_t start = starts_[i];
  // After "/a" and "/b/c" the starts are 0 and 3 and the buffer has 8 bytes, so view(1) has 8 - 3
  // - 1 = 4 characters, without the NUL.
  const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
  return {bytes_.data() + start, end - start - 1};
}

std::string_view NodeList::bytes() const {
  settle();
  return {bytes_.data(), bytes_.size()};
}

NodeList::const_iterator NodeList::begin() const {
  // The source is streamed just once; a second begin() settles the list.
  if (source_ && !streaming_) {
    streaming_ = true;
    return {this, pull() ? 0 : kEnd};
  }
  settle();
  return {this, 0};
}

bool NodeList::operator==(const NodeList& other) const {
  settle();
  other.settle();
  return bytes_ == other.bytes_ && starts_ == other.starts_;
}

bool NodeList::operator==(const std::vector<std::string>& paths) const {
  if (paths.size() != size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if (view(i) != paths[i]) return false;
  }
  return true;
}

const std::string& NodeList::const_iterator::operator*() const {
  if (held_) return current_;
  if (list_->streaming_) return list_->streamed_;
  current_.assign(list_->view(i_));
  return current_;
}

NodeList::const_iterator NodeList::const_iterator::operator++(int) {
  const_iterator before = *this;
  // The list's one stream buffer is about to be overwritten, so the returned copy keeps its own
  // text.
  if (list_ != nullptr && list_->streaming_ && i_ != kEnd) {
    before.current_ = list_->streamed_;
    before.held_ = true;
  }
  ++*this;
  return before;
}

NodeList::const_iterator& NodeList::const_iterator::operator++() {
  if (i_ == kEnd) return *this;
  if (list_->streaming_) {
    i_ = list_->pull() ? i_ + 1 : kEnd;
  } else {
    ++i_;
  }
  return *this;
}

bool NodeList::const_iterator::atEnd() const {
  if (list_ == nullptr || i_ == kEnd) return true;
  if (list_->streaming_) return false;
  return i_ >= list_->size();
}

bool NodeList::const_iterator::operator==(const const_iterator& other) const {
  const bool end = atEnd();
  // Two ends are equal whatever their lists or indexes, so an iterator without a list can mark the
  // end of a stream.
  return end == other.atEnd() && (end || (list_ == other.list_ && i_ == other.i_));
}

std::ostream& operator<<(std::ostream& os, const NodeList& list) {
  os << '{';
  for (std::size_t i = 0; i < list.size(); ++i)
    os << (i > 0 ? ", \"" : "\"") << list.view(i) << '"';
  return os << '}';
}

}  // namespace cool
