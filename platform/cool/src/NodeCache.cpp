/*
 * Keeps what has been read about nodes compact in memory. Equal descriptions and folder
 * specifications become one shared object each, and payload fields are stored once per stretch of
 * consecutive ids instead of per folder. Folders go in through startFolder, addField and
 * endFolder, and readTo then marks how far the ids are covered; after that spec finds the run of
 * an id and has the interner build or reuse its specification. Sets of ids are held as sorted
 * spans, and whole rows in a bounded map by path. Several lookups first try the entry that
 * answered last, since neighbouring nodes tend to want the same one.
 */
#include "NodeCache.h"

#include <algorithm>
#include <climits>
#include <iterator>

#include "cool/Exception.h"

namespace cool::detail {

std::shared_ptr<const std::string> Interner::description(std::string_view text) {
  if (lastDescription_ && *lastDescription_ == text) return lastDescription_;
  auto it = descriptions_.find(text);
  if (it == descriptions_.end()) {
    it = descriptions_.emplace(std::string(text), std::make_shared<const std::string>(text)).first;
  }
  lastDescription_ = it->second;
  return it->second;
}

// The slots in fields_ stay allocated for the next specification; only the first count_ of them
// are valid, so readers must stop there.
void Interner::Spec::start(FolderVersioning::Mode mode) {
  mode_ = mode;
  count_ = 0;
}

void Interner::Spec::add(std::string_view name, StorageType::TypeId type) {
  if (count_ == fields_.size()) fields_.emplace_back();
  fields_[count_].first.assign(name);
  fields_[count_].second = type;
  ++count_;
}

std::shared_ptr<const FolderSpecification> Interner::Spec::finish(Interner& interner) {
  return interner.spec(*this);
}

// Tries the specification returned last, then the map under a key of mode, names and types. The
// object is shared by all who asked for an equal one, hence const once stored.
std::shared_ptr<const FolderSpecification> Interner::spec(const Spec& s) {
  auto same = [&](const FolderSpecification& spec) {
    const RecordSpecification& fields = spec.payloadSpecification();
    if (spec.versioningMode() != s.mode_ || fields.size() != s.count_) return false;
    for (std::size_t i = 0; i < s.count_; ++i) {
      if (fields[i].name != s.fields_[i].first || fields[i].type != s.fields_[i].second)
        return false;
    }
    return true;
  };
  if (lastSpec_ && same(*lastSpec_)) return lastSpec_;
  std::string key = std::to_string(s.mode_);
  for (std::size_t i = 0; i < s.count_; ++i) {
    key += '\x1e' + s.fields_[i].first + '\x1f' + std::to_string(s.fields_[i].second);
  }
  auto& slot = specs_[key];
  if (!slot) {
    auto spec = std::make_shared<FolderSpecification>(s.mode_);
    for (std::size_t i = 0; i < s.count_; ++i) {
      spec->payloadSpecification().extend(s.fields_[i].first, s.fields_[i].second);
    }
    slot = std::move(spec);
  }
  lastSpec_ = slot;
  return slot;
}

StorageType::TypeId supportedType(std::int64_t id, std::string_view field) {
  // The range is checked on the 64-bit value first, as narrowing could turn an id that is too
  // large into a supported one.
  if (id < INT32_MIN || id > INT32_MAX || !StorageType::isSupported(static_cast<int>(id))) {
    throw UnsupportedSpecification("field '" + std::string(field) + "': storage type " +
                                   std::to_string(id) + " is not supported");
  }
  return static_cast<StorageType::TypeId>(id);
}

void FieldRuns::startFolder(std::int64_t id) {
  pendingId_ = id;
  pending_ = true;
  pendingCount_ = 0;
}

void FieldRuns::addField(std::string_view name, std::int64_t type) {
  if (pendingCount_ == pendingFields_.size()) pendingFields_.emplace_back();
  pendingFields_[pendingCount_].first.assign(name);
  pendingFields_[pendingCount_].second = type;
  ++pendingCount_;
}

// Stores the folder collected since startFolder, and does nothing when none is pending. A run
// reaches up to the next run's first id: folders 1 and 2 with fields A and 5 with B give the runs
// {1, A} and {5, B}.
void FieldRuns::endFolder() {
  if (!pending_) return;
  pending_ = false;
  if (pendingId_ <= highest_ && !runs_.empty()) {
    insertLate();
    return;
  }
  // Folders made together share their fields: most folders only continue the latest run.
  if (runs_.empty() || !pendingIs(fields_[runs_.back().fields])) {
    runs_.push_back(Run{pendingId_, internPending()});
  }
  highest_ = std::max(highest_, pendingId_);
}

// A folder below ids already read: a run of its own, and the ids after it that the run it falls
// in held keep that run's fields.
void FieldRuns::insertLate() {
  // Example: with the one run {1, A} and highest_ 9, a late folder 4 with fields B leaves {1, A},
  // {4, B}, {5, A}.
  const std::uint32_t fields = internPending();
  const std::int64_t id = pendingId_;
  const auto next = std::upper_bound(runs_.begin(), runs_.end(), id,
                                     [](std::int64_t v, const Run& run) { return v < run.first; });
  auto at = static_cast<std::size_t>(next - runs_.begin());
  if (at > 0 && runs_[at - 1].fields == fields) return;
  // Before the first run no folder was read: the ids after this one may fall in its run.
  const bool inRun = at > 0;
  const std::uint32_t held = inRun ? runs_[at - 1].fields : 0;
  // The old fields resume at id + 1 only if that id was already covered and no run starts there;
  // otherwise an extra run would displace or duplicate the next one.
  const bool resumes = inRun && id < highest_ && (at == runs_.size() || runs_[at].first > id + 1);
  if (inRun && runs_[at - 1].first == id) {
    runs_[at - 1].fields = fields;
  } else {
    runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(at), Run{id, fields});
    ++at;
  }
  if (resumes) runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(at), Run{id + 1, held});
  // The insertions shift the indexes, so the remembered run starts over.
  lastRun_ = 0;
}

// Ids up to this one count as read even when no folder was among them; spec refuses those above.
void FieldRuns::readTo(std::int64_t id) {
  highest_ = std::max(highest_, id);
}

bool FieldRuns::pendingIs(const Fields& f) const {
  if (f.fields.size() != pendingCount_) return false;
  for (std::size_t i = 0; i < pendingCount_; ++i) {
    if (f.fields[i] != pendingFields_[i]) return false;
  }
  return true;
}

std::uint32_t FieldRuns::internPending() {
  // Each name is preceded by its length, so names holding ':' or ';' cannot make two different
  // lists look alike: "ab" of type 3 becomes "2:ab3;".
  std::string key;
  for (std::size_t i = 0; i < pendingCount_; ++i) {
    const auto& [name, type] = pendingFields_[i];
    key += std::to_string(name.size()) + ':' + name + std::to_string(type) + ';';
  }
  const auto [it, added] =
      byKey_.emplace(std::move(key), static_cast<std::uint32_t>(fields_.size()));
  if (!added) return it->second;
  Fields& f = fields_.emplace_back();
  // Copies only the pending slots in use; those past pendingCount_ are left from a longer folder.
  f.fields.assign(pendingFields_.begin(),
                  pendingFields_.begin() + static_cast<std::ptrdiff_t>(pendingCount_));
  // A type this build does not know is told when a walk reaches the folder, as a fresh read of
  // it tells it: the folders around it read on.
  try {
    for (const auto& [name, type] : f.fields) supportedType(type, name);
  } catch (const UnsupportedSpecification& e) {
    f.error = e.what();
  }
  return it->second;
}

// Throws StorageError for an id outside what was read, and the stored error if the fields have an
// unsupported type. The two usual modes are built once per field list; other modes share other_,
// so a reference returned for one is overwritten by the next such call.
const std::shared_ptr<const FolderSpecification>& FieldRuns::spec(std::int64_t id,
                                                                  FolderVersioning::Mode mode,
                                                                  Interner& interner) {
  const auto unread = [&] {
    return StorageError("internal error: the payload fields of node " + std::to_string(id) +
                        " were not read before the walk that reached it");
  };
  if (id > highest_) throw unread();
  std::size_t r = lastRun_;
  const auto holds = [&](std::size_t k) {
    return k < runs_.size() && runs_[k].first <= id &&
           (k + 1 == runs_.size() || id < runs_[k + 1].first);
  };
  if (!holds(r)) {
    // Finds the first run starting after id; the one before it holds the id.
    const auto it = std::upper_bound(runs_.begin(), runs_.end(), id,
                                     [](std::int64_t v, const Run& run) { return v < run.first; });
    if (it == runs_.begin()) throw unread();
    r = static_cast<std::size_t>(it - runs_.begin()) - 1;
    lastRun_ = r;
  }
  Fields& f = fields_[runs_[r].fields];
  if (!f.error.empty()) throw UnsupportedSpecification(f.error);
  std::shared_ptr<const FolderSpecification>* slot = &other_;
  if (mode == FolderVersioning::SINGLE_VERSION) slot = &f.bySingle;
  if (mode == FolderVersioning::MULTI_VERSION) slot = &f.byMulti;
  if (!*slot || slot == &other_) {
    scratch_.start(mode);
    for (const auto& [name, type] : f.fields) {
      // The cast is sound because an empty f.error means each type passed supportedType.
      scratch_.add(name, static_cast<StorageType::TypeId>(type));
    }
    *slot = scratch_.finish(interner);
  }
  return *slot;
}

// Spans include both ends, are sorted and neither overlap nor touch, so only the last one starting
// at or before id can hold it. last_ is a mere hint, checked again on each use.
bool NodeIds::holds(std::int64_t id) const {
  const auto in = [&](std::size_t k) {
    return k < spans_.size() && spans_[k].first <= id && id <= spans_[k].last;
  };
  if (in(last_)) return true;
  const auto it = std::upper_bound(spans_.begin(), spans_.end(), id,
                                   [](std::int64_t v, const Span& s) { return v < s.first; });
  if (it == spans_.begin()) return false;
  last_ = static_cast<std::size_t>(it - spans_.begin()) - 1;
  return in(last_);
}

void NodeIds::add(std::int64_t id) {
  if (spans_.empty() || id > spans_.back().last) {  // the usual case: ids read in their order
    if (!spans_.empty() && id == spans_.back().last + 1) {
      spans_.back().last = id;
    } else {
      spans_.push_back(Span{id, id});
    }
    return;
  }
  if (holds(id)) return;
  // Between two spans (or before the first): joins the one before, the one after, or both.
  const auto after = std::upper_bound(spans_.begin(), spans_.end(), id,
                                      [](std::int64_t v, const Span& s) { return v < s.first; });
  const bool joinsBefore = after != spans_.begin() && std::prev(after)->last + 1 == id;
  const bool joinsAfter = after->first == id + 1;  // after is a span: id is below the last one
  // With spans 1-3 and 5-5, adding 4 leaves the single span 1-5.
  if (joinsBefore && joinsAfter) {
    std::prev(after)->last = after->last;
    spans_.erase(after);
  } else if (joinsBefore) {
    std::prev(after)->last = id;
  } else if (joinsAfter) {
    after->first = id;
  } else {
    spans_.insert(after, Span{id, id});
  }
  last_ = 0;
}

const NodeRow* NodeCache::find(const std::string& path) const {
  auto it = rows_.find(path);
  return it == rows_.end() ? nullptr : &it->second;
}

// A path already held keeps its old row. Eviction goes by order of insertion, not of use: with a
// capacity of 2, adding a, b and c drops a even if it was just found. rows_ and order_ must hold
// the same paths, and a pointer from find ends with its row.
void NodeCache::add(const NodeRow& row) {
  if (capacity_ == 0 || !rows_.emplace(row.path, row).second) return;
  order_.push_back(row.path);
  if (order_.size() > capacity_) {
    rows_.erase(order_.front());
    order_.pop_front();
  }
}

void NodeCache::clear() {
  rows_.clear();
  order_.clear();
}

}  // namespace cool::detail
