// What the layer keeps of node rows in memory: one shared copy of each distinct description and
// specification (Interner), and the latest nodes looked up (NodeCache). Node rows never change
// once written (nodes are neither altered nor removed), so an answer found once stays true; a
// path found missing is never kept. Not thread-safe: used under the session's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Backend.h"

namespace cool::detail {

//! Shares one copy of each distinct description and folder specification between rows.
class Interner {
 public:
  std::shared_ptr<const std::string> description(std::string_view text);

  //! Collects the fields of one node's specification, then gives the shared copy.
  class Spec {
   public:
    void start(FolderVersioning::Mode mode);
    void add(std::string_view name, StorageType::TypeId type);
    std::shared_ptr<const FolderSpecification> finish(Interner& interner);

   private:
    FolderVersioning::Mode mode_ = FolderVersioning::SINGLE_VERSION;
    std::vector<std::pair<std::string, StorageType::TypeId>> fields_;
    std::size_t count_ = 0;  // fields_ keeps its strings between nodes: no allocation per node
    friend class Interner;
  };

 private:
  std::shared_ptr<const FolderSpecification> spec(const Spec& s);
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> descriptions_;
  std::map<std::string, std::shared_ptr<const FolderSpecification>> specs_;
  std::shared_ptr<const FolderSpecification> lastSpec_;  // rows come in runs of one kind
  std::shared_ptr<const std::string> lastDescription_;
};

//! The latest nodes looked up, by path; at most capacity of them.
class NodeCache {
 public:
  explicit NodeCache(std::size_t capacity = 4096) : capacity_(capacity) {}
  //! The cached row at path, or null.
  const NodeRow* find(const std::string& path) const;
  //! Keeps row, dropping the oldest when full.
  void add(const NodeRow& row);
  void clear();

 private:
  std::size_t capacity_;
  std::unordered_map<std::string, NodeRow> rows_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace cool::detail
