// What the layer keeps of node rows in memory: one shared copy of each distinct description and
// specification (Interner), the latest nodes looked up (NodeCache), each folder's payload fields
// by node id (FieldRuns) and, for a backend whose ids may commit out of their order, which ids
// were read (NodeIds). Node rows never change once written (nodes are neither altered nor
// removed), so an answer found once stays true; a path found missing is never kept. Not
// thread-safe: used under the session's lock.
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

//! The storage type of the field named field from its stored id; throws UnsupportedSpecification
//! for an id this build does not know (a row written by hand or by a newer build).
StorageType::TypeId supportedType(std::int64_t id, std::string_view field);

//! Each folder's payload fields by node id: read once, in id order, and kept as runs of ids of one
//! field list (the first id of each run), a few bytes per run rather than per node. An id that is
//! no folder of the database read (a folder set, another database's node) may fall in any run.
//! A backend whose node ids only grow in the order nodes are committed adds every folder above
//! highest(); one whose ids may commit out of order also adds a folder read late, below it.
class FieldRuns {
 public:
  //! The highest node id read so far (0 before any): the nodes above it are still to be added.
  std::int64_t highest() const { return highest_; }
  //! Starts the fields of the folder id: above highest(), or a folder committed after the ids
  //! above it were read (its own run then, inside the one it falls in). A folder started before
  //! and not ended (its read failed) is dropped.
  void startFolder(std::int64_t id);
  //! Adds the next field, in position order, of the folder started, with its stored type id.
  void addField(std::string_view name, std::int64_t type);
  //! Ends the folder started: it holds the fields added since.
  void endFolder();
  //! Every id up to id (at least highest()) has been read.
  void readTo(std::int64_t id);
  //! The folder specification of node id in mode, sharing interner's copies (the reference is
  //! valid until the next call or the next folder added). Throws UnsupportedSpecification when
  //! one of its fields has a type this build does not know, StorageError when id is above
  //! highest().
  const std::shared_ptr<const FolderSpecification>& spec(std::int64_t id,
                                                         FolderVersioning::Mode mode,
                                                         Interner& interner);
  //! How many runs are kept.
  std::size_t runs() const { return runs_.size(); }

 private:
  // One distinct field list, with its specification in each mode once asked for.
  struct Fields {
    std::vector<std::pair<std::string, std::int64_t>> fields;
    std::string error;  // why it has no specification ("" when it has)
    std::shared_ptr<const FolderSpecification> bySingle, byMulti;
  };
  struct Run {
    std::int64_t first;    // its first node id
    std::uint32_t fields;  // into fields_
  };
  bool pendingIs(const Fields& f) const;
  std::uint32_t internPending();
  void insertLate();

  std::int64_t highest_ = 0;
  std::vector<Run> runs_;    // by first id, ascending
  std::size_t lastRun_ = 0;  // the run the latest lookup found: lookups come in runs too
  std::vector<Fields> fields_;
  std::unordered_map<std::string, std::uint32_t> byKey_;  // a field list's key, into fields_
  // The folder being added: its id and fields (strings kept between folders: no allocation).
  std::int64_t pendingId_ = 0;
  bool pending_ = false;
  std::vector<std::pair<std::string, std::int64_t>> pendingFields_;
  std::size_t pendingCount_ = 0;
  Interner::Spec scratch_;
  std::shared_ptr<const FolderSpecification> other_;  // a mode neither of the two kept
};

//! The node ids read, as spans of consecutive ids, for a backend whose ids may commit out of their
//! order: a sequence hands an id to a writer that commits after a reader has read ids above it.
//! Memory grows with the gaps between the ids read, not with their count.
class NodeIds {
 public:
  //! Whether id was added.
  bool holds(std::int64_t id) const;
  //! Adds id: mostly above every id added before, but anywhere.
  void add(std::int64_t id);
  //! How many spans are kept.
  std::size_t spans() const { return spans_.size(); }

 private:
  struct Span {
    std::int64_t first, last;
  };
  std::vector<Span> spans_;       // ascending, neither overlapping nor touching
  mutable std::size_t last_ = 0;  // the span the latest lookup found: lookups come in runs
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
