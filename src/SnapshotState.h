// The snapshot's state and the parts its two files share: Snapshot.cpp builds the lists from a
// walk of the database, installs and publishes them; ListEdits.cpp changes them in memory after
// stores and checks a store against them. Private to those files. The state here is guarded by
// conditionsMutex, as Snapshot.h says.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <conditions/ConditionScanner.h>
#include "ListChanges.h"
#include "Snapshot.h"
#include "cool/IDatabase.h"

namespace snapshot {

// Nodes under this prefix (a plain test on the leading characters) are not published.
inline constexpr std::string_view kSkippedPrefix = "/DTD/structure.dtd";

inline bool skipped(std::string_view path) {
  return path.substr(0, kSkippedPrefix.size()) == kSkippedPrefix;
}

// What the published lists say of each listed folder, to tell without a database round trip
// whether a store has made them wrong: where each entry starts in the lists, in the folders
// list's order (byte order: the listing's), and whether the folder's channel 0 held an object,
// so that a store into channel 0 could not have become its first object.
// Where entry i of a list starts: every kStride-th start is kept and the entries after it are
// stepped over, so that a million entries cost kilobytes, not megabytes, beside their lists.
class EntryIndex {
 public:
  static constexpr std::size_t kStride = 32;
  void add(std::size_t at) {
    if (count_ % kStride == 0) starts_.push_back(at);
    ++count_;
  }
  std::size_t size() const { return count_; }
  // Entry i of the list of size bytes at list (REQUIRES: i < size()).
  std::string_view entry(const char* list, int size, std::size_t i) const {
    const auto end = static_cast<std::size_t>(size);
    std::size_t at = starts_[i / kStride];
    for (std::size_t k = i % kStride; k > 0; --k) at += strnlen(list + at, end - at) + 1;
    return std::string_view(list + at, strnlen(list + at, end - at));
  }
  // In a list in byte order, the first entry i not before s (size() when none).
  std::size_t lowerBound(const char* list, int size, std::string_view s) const {
    // The block whose first entry is the last one before s, then a step through it.
    std::size_t lo = 0, hi = starts_.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (entry(list, size, mid * kStride) < s) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (starts_.empty()) return 0;
    const std::size_t block = lo == 0 ? 0 : lo - 1;
    const auto end = static_cast<std::size_t>(size);
    std::size_t i = block * kStride, at = starts_[block];
    for (; i < count_; ++i) {
      const std::string_view e(list + at, strnlen(list + at, end - at));
      if (!(e < s)) break;
      at += e.size() + 1;
    }
    return i;
  }

 private:
  std::vector<std::size_t> starts_;
  std::size_t count_ = 0;
};

struct ListIndex {
  EntryIndex folderAt, conditionAt;
  std::vector<bool> channelZeroUsed;
  bool sorted = true;  // the folders list is in byte order, as the listing gives it
};
extern ListIndex listIndex GUARDED_BY(conditionsMutex);

// A node's condition entry, as a walk lists it.
struct Entry {
  std::string_view name;  // "-", or a view into the scanner's name
  bool channelZeroUsed = false;
  bool folder = true;  // a folder, not a folder set
};

// The condition entry of a node: "-" for anything but a folder whose first object names one.
// A folder whose fields or first object this build cannot read (written by another tool) gives
// "-" too, with a line in note (when given) naming it: one such row must not stop the lists,
// nor a server's next start. A database that fails (a lost connection, I/O) throws.
Entry conditionOf(cool::IDatabase& db, const std::string& path, ConditionScanner& text,
                  std::string* note);

// An entry stops at its first NUL byte: the list format cannot carry one.
inline std::string_view entryOf(std::string_view s) {
  return s.substr(0, std::min(s.find('\0'), s.size()));
}

// The entry that starts at byte at of a list of size bytes.
inline std::string_view entryAt(const char* list, int size, std::size_t at) {
  const char* start = list + at;
  return std::string_view(start, strnlen(start, static_cast<std::size_t>(size) - at));
}

// The lists live in malloc's memory, so that a list built without knowing its length grows and
// then shrinks to it with realloc: above the mapping threshold (main.cpp) that moves pages, not
// bytes, and the pages past the end are never touched.
struct FreeBytes {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeBytes>;

//! Grows or shrinks old (null for none) to bytes; throws std::bad_alloc.
char* allocate(char* old, std::size_t bytes);
//! Why lists of these sizes cannot be published ("" when they can).
std::string pastLimit(std::size_t foldersBytes, std::size_t conditionsBytes);
//! Sets size to bytes, or throws std::length_error when MQTT cannot carry that many.
void checkLength(std::size_t bytes, int& size);

// A list in the wire format, built entry by entry in a buffer that grows, then shrinks to
// exactly its length.
class ListBuilder {
 public:
  ListBuilder() = default;
  void add(std::string_view entry) { addEntry(entryOf(entry)); }
  // Adds what entryOf gave.
  void addEntry(std::string_view entry) {
    at_.add(size_);
    last_ = size_;
    if (size_ + entry.size() + 1 > capacity_) {
      const std::size_t want =
          std::max<std::size_t>({size_ + entry.size() + 1, 2 * capacity_, 4096});
      bytes_.reset(allocate(bytes_.release(), want));
      capacity_ = want;
    }
    std::memcpy(bytes_.get() + size_, entry.data(), entry.size());
    size_ += entry.size();
    bytes_.get()[size_++] = '\0';
  }
  bool empty() const { return at_.size() == 0; }
  void reserve(std::size_t bytes) {
    if (bytes <= capacity_) return;
    bytes_.reset(allocate(bytes_.release(), bytes));
    capacity_ = bytes;
  }
  // The entry added last (REQUIRES: !empty()).
  std::string_view last() const {
    return std::string_view(bytes_.get() + last_, size_ - last_ - 1);
  }
  EntryIndex takeIndex() { return std::move(at_); }
  Buffer finish(int& size) {
    checkLength(size_, size);
    Buffer out(allocate(bytes_.release(), size_));
    size_ = capacity_ = 0;
    return out;
  }

 private:
  Buffer bytes_;
  std::size_t size_ = 0, capacity_ = 0;
  EntryIndex at_;
  std::size_t last_ = 0;  // where the entry added last starts
};

// A snapshot built and not yet installed.
struct Built {
  Buffer folders, conditions;
  int sizeFldr = 0, sizeCond = 0;
  std::size_t listedFolders = 0;  // folders, not folder sets
  ListIndex index;
  std::vector<std::string> skipped;  // nodes walked and not listed, in the listing's order
  std::map<std::string, std::string, std::less<>> notes;  // lines printed after a node's line
};

// What the last build knew beside its lists, so that lists changed in memory print a walk's
// lines: the nodes left out, the lines after some nodes, the number of folders listed.
extern std::vector<std::string> skippedNodes GUARDED_BY(conditionsMutex);
extern std::map<std::string, std::string, std::less<>> nodeNotes GUARDED_BY(conditionsMutex);
extern std::size_t listedFolderCount GUARDED_BY(conditionsMutex);
// The services publish the lists in memory (not lists held back as too large).
extern bool servicesOnState GUARDED_BY(conditionsMutex);
// The start-up's build has printed.
extern bool builtOnce GUARDED_BY(conditionsMutex);

//! Where path is listed, or the number of listed folders when it is not.
std::size_t listedAt(const std::string& folder) REQUIRES(conditionsMutex);
//! Whether the node at path exists, and is a folder: a folder whose fields this build cannot
//! read (another tool's) exists too, and is listed with "-" as a walk lists it.
bool nodeExists(cool::IDatabase& db, const std::string& path, bool& isFolder);
//! Rebuilds from now on print one summary line.
bool summaryNow() REQUIRES(conditionsMutex);
//! The lines a walk prints for b: a NODE line per node (those left out included, in the
//! listing's order), each followed by its notes.
void printNodeLines(const Built& b);
//! Installs b as the lists and publishes them with a new revision, and change on the changes
//! topic behind both lists (before the folders list's second message); the previous buffers go
//! only after that.
void install(Built b, std::chrono::steady_clock::time_point began, bool summary,
             const ListChange& change) REQUIRES(conditionsMutex);

}  // namespace snapshot
