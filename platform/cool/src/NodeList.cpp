#include "cool/NodeList.h"

#include <cstring>
#include <limits>
#include <ostream>

#include "cool/Exception.h"

namespace cool {

NodeList::NodeList(std::initializer_list<std::string_view> paths) {
  for (auto p : paths) push_back(p);
}

void NodeList::reserve(std::size_t count, std::size_t bytes) {
  starts_.reserve(count);
  bytes_.reserve(bytes + count);
}

void NodeList::push_back(std::string_view path) {
  path = path.substr(0, std::min(path.find('\0'), path.size()));
  if (bytes_.size() + path.size() + 1 > std::numeric_limits<std::uint32_t>::max()) {
    throw StorageError("the node listing holds more than 4 GiB of paths");
  }
  starts_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  bytes_.insert(bytes_.end(), path.begin(), path.end());
  bytes_.push_back('\0');
}

std::string_view NodeList::view(std::size_t i) const {
  const std::size_t start = starts_[i];
  const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
  return {bytes_.data() + start, end - start - 1};
}

bool NodeList::operator==(const std::vector<std::string>& paths) const {
  if (paths.size() != size()) return false;
  for (std::size_t i = 0; i < size(); ++i) {
    if (view(i) != paths[i]) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const NodeList& list) {
  os << '{';
  for (std::size_t i = 0; i < list.size(); ++i)
    os << (i > 0 ? ", \"" : "\"") << list.view(i) << '"';
  return os << '}';
}

}  // namespace cool
