#include "Snapshot.h"

#include <boost/weak_ptr.hpp>

#include <conditions/ConditionScanner.h>
#include "Status.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Console.h"
#include "ConsoleWriter.h"
#include "ListChanges.h"
#include "conditions/Condition.h"
#include "conditions/Escape.h"
#include "conditions/Names.h"
#include "cool/ChannelSelection.h"
#include "cool/Exception.h"

// The snapshot state and its two services, by the names the server's design gives them.
char* folders = nullptr;
int sizeFldr = 0;
char* conditions = nullptr;
int sizeCond = 0;

DimService foldersService(cond::kFoldersServiceName, "C", folders, sizeFldr);
DimService conditionsService(cond::kConditionsServiceName, "C", conditions, sizeCond);

namespace {

// Nodes under this prefix (a plain test on the leading characters) are not published.
constexpr std::string_view kSkippedPrefix = "/DTD/structure.dtd";

bool skipped(std::string_view path) {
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
ListIndex listIndex;

// The payload field that names a folder's condition, as the record's lookups take it.
const std::string kDataField = cond::kDataField;

struct Entry {
  std::string_view name;  // "-", or a view into the scanner's name
  bool channelZeroUsed = false;
  bool folder = true;  // a folder, not a folder set
};

Entry unreadable(const std::string& path, const std::exception& e, std::string* note) {
  if (note != nullptr) {
    note->append("    ... listed with \"-\": folder " + cond::escaped(path) +
                 " cannot be read by this build: " + cond::escapedMessage(e.what()) + "\n");
  }
  return {"-"};
}

// The condition entry of a node: "-" for anything but a folder whose first object names one.
// A first object without a text field "data" (made by another tool) gives "-" and, when
// building with a console, a line.
Entry readConditionOf(cool::IDatabase& db, const std::string& path, ConditionScanner& text,
                      std::string* note) {
  if (!db.existsFolder(path)) return {"-", false, false};
  cool::IFolderPtr folder = db.getFolder(path);
  if (!folder) return {"-"};
  cool::IObjectIteratorPtr objects = folder->browseObjects(
      cool::ValidityKeyMin, cool::ValidityKeyMax,
      cool::ChannelSelection::all(cool::ChannelSelection::channelBeforeSince), "");
  if (!objects) return {"-"};
  cool::IObjectPtr first = objects->next();
  if (!first) return {"-"};
  const bool channelZero = first->channelId() == cond::kChannel;
  const cool::IRecord& payload = first->payload();
  const std::size_t field = payload.specification().index(kDataField);
  if (field == payload.specification().size() ||
      !cool::StorageType::isString(payload.specification()[field].type)) {
    if (note != nullptr) {
      note->append(std::string("    ... listed with \"-\": its first object has no text field \"") +
                   cond::kDataField + "\"\n");
    }
    return {"-", channelZero};
  }
  text.reset();
  payload[kDataField].printValue(text);
  return {text.name(), channelZero};
}

// As readConditionOf, and a folder whose fields or first object this build cannot read
// (written by another tool) gives "-" too, with a line naming it: one such row must not stop the
// lists, nor a server's next start. A database that fails (a lost connection, I/O) still ends
// the build.
Entry conditionOf(cool::IDatabase& db, const std::string& path, ConditionScanner& text,
                  std::string* note) {
  try {
    return readConditionOf(db, path, text, note);
  } catch (const cool::UnsupportedSpecification& e) {
    return unreadable(path, e, note);
  } catch (const cool::InvalidValue& e) {
    return unreadable(path, e, note);
  } catch (const cool::InvalidPayload& e) {
    return unreadable(path, e, note);
  } catch (const cool::FieldNotFound& e) {
    return unreadable(path, e, note);
  }
}

// An entry stops at its first NUL byte: the list format cannot carry one.
std::string_view entryOf(std::string_view s) {
  return s.substr(0, std::min(s.find('\0'), s.size()));
}

// The lists live in malloc's memory, so that a list built without knowing its length grows and
// then shrinks to it with realloc: above the mapping threshold (main.cpp) that moves pages, not
// bytes, and the pages past the end are never touched.
struct FreeBytes {
  void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeBytes>;

char* allocate(char* old, std::size_t bytes) {
  char* p = static_cast<char*>(std::realloc(old, bytes == 0 ? 1 : bytes));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// The largest list the network carries: MQTT's limit, or the broker's maximum packet size.
std::size_t largestList() {
  return std::min<std::size_t>(DimServer::largestValue(), std::numeric_limits<int>::max());
}

// Why lists of these sizes cannot be published ("" when they can).
std::string pastLimit(std::size_t foldersBytes, std::size_t conditionsBytes) {
  const std::size_t largest = largestList();
  const bool foldersPast = foldersBytes > largest;
  if (!foldersPast && conditionsBytes <= largest) return {};
  const std::size_t bytes = std::max(foldersBytes, conditionsBytes);
  // What to write in the broker's configuration, while MQTT itself could carry the lists.
  constexpr std::size_t kMqttMost = 268435455, kPacketRoom = 4096;
  const std::string fix = bytes + kPacketRoom <= kMqttMost
                              ? " (a broker carries them with max_packet_size " +
                                    std::to_string(bytes + kPacketRoom) +
                                    " and message_size_limit " + std::to_string(bytes) + " or more)"
                              : "";
  return std::string("the ") + (foldersPast ? "folders" : "conditions") + " list takes " +
         std::to_string(foldersPast ? foldersBytes : conditionsBytes) + " bytes, more than the " +
         std::to_string(largest) +
         " a service value may have on this network (the broker's maximum packet size, or "
         "MQTT's)" +
         fix;
}

void checkLength(std::size_t bytes, int& size) {
  if (bytes > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::length_error("a list would take " + std::to_string(bytes) +
                            " bytes, more than MQTT carries; the previous snapshot stays");
  }
  size = static_cast<int>(bytes);
}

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

std::string_view entryAt(const char* list, int size, std::size_t at) {
  const char* start = list + at;
  return std::string_view(start, strnlen(start, static_cast<std::size_t>(size) - at));
}

}  // namespace

namespace {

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
std::vector<std::string> skippedNodes;
std::map<std::string, std::string, std::less<>> nodeNotes;
std::size_t listedFolderCount = 0;

// Builds the lists from db; with print, with the console lines of a build. The listing is read
// as the walk goes, so both lists grow with it; each is then shrunk to exactly its length.
Built build(cool::IDatabase& db, bool print, bool nodeLines = true) {
  Built b;
  ListBuilder folderList, conditionList;
  ListIndex& index = b.index;
  // Room for as many entries as the lists had: a build rarely lists fewer.
  index.channelZeroUsed.reserve(listIndex.folderAt.size());
  {
    // The lines are written on the console's own thread; all of them are out when it ends,
    // with the walk (also when the walk throws).
    std::optional<ConsoleWriter> console;
    if (print) console.emplace();
    const cool::NodeList nodes = db.listAllNodes(true);
    ConditionScanner text;
    std::string line;
    for (const std::string& path : nodes) {
      if (console && nodeLines) {
        line.assign("    NODE:");
        cond::appendEscaped(line, path);
        line.push_back('\n');
        console->add(line);
      }
      if (skipped(path)) {
        b.skipped.push_back(path);
        continue;
      }
      const std::string_view entry = entryOf(path);
      index.sorted = index.sorted && (folderList.empty() || folderList.last() <= entry);
      folderList.addEntry(entry);
      std::string note;
      const Entry condition = conditionOf(db, path, text, &note);
      if (!note.empty()) {
        if (console) console->add(note);
        b.notes.emplace(path, std::move(note));
      }
      b.listedFolders += condition.folder ? 1 : 0;
      conditionList.add(condition.name);
      index.channelZeroUsed.push_back(condition.channelZeroUsed);
    }
  }
  index.folderAt = folderList.takeIndex();
  index.conditionAt = conditionList.takeIndex();
  b.folders = folderList.finish(b.sizeFldr);
  b.conditions = conditionList.finish(b.sizeCond);
  return b;
}

// The database the lists were last built from, to check them against it after a store.
boost::weak_ptr<cool::IDatabase> builtFrom;

// Where path is listed, or the number of listed folders when it is not.
std::size_t listedAt(const std::string& folder) {
  const ListIndex& ix = listIndex;
  const std::string_view path = entryOf(folder);
  std::size_t i = 0;
  if (ix.sorted) {
    i = ix.folderAt.lowerBound(folders, sizeFldr, path);
  } else {
    std::size_t at = 0;  // stepped through in one pass
    while (i < ix.folderAt.size() && entryAt(folders, sizeFldr, at) != path) {
      at += entryAt(folders, sizeFldr, at).size() + 1;
      ++i;
    }
  }
  if (i < ix.folderAt.size() && ix.folderAt.entry(folders, sizeFldr, i) != path) {
    i = ix.folderAt.size();
  }
  return i;
}

}  // namespace

namespace {
// Lists larger than the network carries (another writer's) are kept as the state, so that
// every check reads the truth, but not published: the services go on pointing at the lists
// published last, held here, until lists that fit replace them.
bool servicesOnState = true;
Buffer heldFolders, heldConditions;
std::string heldBack;  // why the state's lists are not published, "" when they are
}  // namespace

std::mutex conditionsMutex;

namespace {
// Set before the first build, read by the builds (which never overlap).
std::atomic<RebuildConsole> rebuildConsole{RebuildConsole::full};
bool builtOnce = false;  // the start-up's build has printed
}  // namespace

void setRebuildConsole(RebuildConsole console) {
  rebuildConsole = console;
}

namespace {
// The revision published last, none before the first publication or after lists held back
// (readers then take the whole lists again).
std::optional<std::string> publishedRevision;

// What turned the lists in memory into b's: entry by entry when both are in byte order (a
// merge of the two), otherwise "take the whole lists".
ListChange differences(const Built& b) {
  ListChange change;
  if (!listIndex.sorted || !b.index.sorted) {
    change.reload();
    return change;
  }
  const std::size_t n = listIndex.folderAt.size(), m = b.index.folderAt.size();
  std::size_t i = 0, j = 0, oldF = 0, oldC = 0, newF = 0, newC = 0;
  while ((i < n || j < m) && !change.reloading()) {
    const std::string_view of = i < n ? entryAt(folders, sizeFldr, oldF) : std::string_view();
    const std::string_view nf =
        j < m ? entryAt(b.folders.get(), b.sizeFldr, newF) : std::string_view();
    if (i < n && j < m && of == nf) {
      const std::string_view oc = entryAt(conditions, sizeCond, oldC);
      const std::string_view nc = entryAt(b.conditions.get(), b.sizeCond, newC);
      if (oc != nc) change.changed(j, nf, nc);
      oldF += of.size() + 1, oldC += oc.size() + 1, newF += nf.size() + 1, newC += nc.size() + 1;
      ++i, ++j;
    } else if (j == m || (i < n && of < nf)) {
      change.removed(i, of);
      oldF += of.size() + 1, oldC += entryAt(conditions, sizeCond, oldC).size() + 1;
      ++i;
    } else {
      const std::string_view nc = entryAt(b.conditions.get(), b.sizeCond, newC);
      change.added(j, nf, nc);
      newF += nf.size() + 1, newC += nc.size() + 1;
      ++j;
    }
  }
  return change;
}

// The lines a walk prints for b: a NODE line per node (those left out included, in the
// listing's order), each followed by its notes.
void printNodeLines(const Built& b) {
  ConsoleWriter console;
  std::string line;
  auto skip = b.skipped.begin();
  const auto node = [&](std::string_view path) {
    line.assign("    NODE:");
    cond::appendEscaped(line, path);
    line.push_back('\n');
    console.add(line);
  };
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.index.folderAt.size(); ++i) {
    const std::string_view e = entryAt(b.folders.get(), b.sizeFldr, at);
    for (; skip != b.skipped.end() && std::string_view(*skip) < e; ++skip) node(*skip);
    node(e);
    if (const auto note = b.notes.find(e); note != b.notes.end()) console.add(note->second);
    at += e.size() + 1;
  }
  for (; skip != b.skipped.end(); ++skip) node(*skip);
}

// Installs b as the lists and publishes them with a new revision, then change on the changes
// topic; the previous buffers go only after that.
void install(Built b, const boost::shared_ptr<cool::IDatabase>& db,
             std::chrono::steady_clock::time_point began, bool summary, const ListChange& change) {
  const std::string past =
      pastLimit(static_cast<std::size_t>(b.sizeFldr), static_cast<std::size_t>(b.sizeCond));

  // Install, publish, and only then let the previous buffers go.
  Buffer oldFolders(folders);
  Buffer oldConditions(conditions);
  folders = b.folders.release();
  sizeFldr = b.sizeFldr;
  conditions = b.conditions.release();
  sizeCond = b.sizeCond;
  listIndex = std::move(b.index);
  skippedNodes = std::move(b.skipped);
  nodeNotes = std::move(b.notes);
  listedFolderCount = b.listedFolders;
  builtFrom = db;
  if (!past.empty()) {
    if (servicesOnState) {
      heldFolders = std::move(oldFolders);
      heldConditions = std::move(oldConditions);
      servicesOnState = false;
    }
    heldBack = past + ": the lists stay as last published";
    publishedRevision.reset();  // the next change cannot follow the lists published
    printLine("Conditions DB: " + heldBack);
    cond::ServerStatus::instance().countRebuild(std::chrono::steady_clock::now() - began,
                                                listIndex.folderAt.size(), listedFolderCount);
    return;
  }
  // The services publish from these buffers, not from copies: the previous ones go only once
  // both services point at the new ones. Should a publish fail half way, a service may still
  // point at a previous buffer, which is then kept rather than freed under it.
  const std::string revision = nextListsRevision();
  const auto properties = [&] {
    return std::vector<std::pair<std::string, std::string>>{{"revision", revision}};
  };
  try {
    foldersService.updateService(folders, sizeFldr, properties());
    conditionsService.updateService(conditions, sizeCond, properties());
  } catch (...) {
    (void)oldFolders.release();
    (void)oldConditions.release();
    throw;
  }
  // Once more, after the conditions: a subscriber of the folders list alone learns that both
  // lists now match.
  foldersService.updateService(folders, sizeFldr, properties());
  // Behind the lists on the same links: a reader that takes them at this revision drops it.
  publishListChange(change.json(revision, publishedRevision));
  publishedRevision = revision;
  servicesOnState = true;
  heldFolders.reset();
  heldConditions.reset();
  heldBack.clear();
  const auto took = std::chrono::steady_clock::now() - began;
  cond::ServerStatus::instance().countRebuild(took, listIndex.folderAt.size(), listedFolderCount);
  if (summary) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", std::chrono::duration<double>(took).count());
    printLine("Conditions DB: rebuilt, " + std::to_string(listIndex.folderAt.size()) + " nodes, " +
              std::to_string(listedFolderCount) + " folders listed in " + seconds + " s");
  }
}

// Whether the node at path exists, and is a folder: a folder whose fields this build cannot read
// (another tool's) exists too, and is listed with "-" as a walk lists it.
bool nodeExists(cool::IDatabase& db, const std::string& path, bool& isFolder) {
  try {
    isFolder = db.existsFolder(path);
    return isFolder || db.existsFolderSet(path);
  } catch (const cool::UnsupportedSpecification&) {
  } catch (const cool::InvalidValue&) {
  } catch (const cool::InvalidPayload&) {
  } catch (const cool::FieldNotFound&) {
  }
  isFolder = true;
  return true;
}

// An entry the lists in memory lack or list wrong, as the database holds it now.
struct Edit {
  bool insert = false;
  std::string name;
  bool channelZeroUsed = false, folder = false;
};

// The lists in memory with edits (by path, in byte order) merged in; change gets each one.
Built merged(const std::map<std::string, Edit, std::less<>>& edits, ListChange& change) {
  Built b;
  ListBuilder folderList, conditionList;
  std::size_t more = 0;
  for (const auto& [path, e] : edits) more += path.size() + e.name.size() + 2;
  folderList.reserve(static_cast<std::size_t>(sizeFldr) + more);
  conditionList.reserve(static_cast<std::size_t>(sizeCond) + more);
  b.index.channelZeroUsed.reserve(listIndex.folderAt.size() + edits.size());
  b.listedFolders = listedFolderCount;
  auto edit = edits.begin();
  const auto add = [&](std::string_view folder, std::string_view condition, bool channelZero) {
    folderList.addEntry(folder);
    conditionList.addEntry(condition);
    b.index.channelZeroUsed.push_back(channelZero);
  };
  const auto insertBefore = [&](const std::string_view* next) {
    for (; edit != edits.end() && edit->second.insert &&
           (next == nullptr || std::string_view(edit->first) < *next);
         ++edit) {
      change.added(b.index.channelZeroUsed.size(), edit->first, edit->second.name);
      add(edit->first, edit->second.name, edit->second.channelZeroUsed);
      b.listedFolders += edit->second.folder ? 1 : 0;
    }
  };
  std::size_t atF = 0, atC = 0;
  for (std::size_t i = 0; i < listIndex.folderAt.size(); ++i) {
    const std::string_view f = entryAt(folders, sizeFldr, atF),
                           c = entryAt(conditions, sizeCond, atC);
    atF += f.size() + 1, atC += c.size() + 1;
    insertBefore(&f);
    if (edit != edits.end() && edit->first == f) {  // listed, with another name now
      change.changed(b.index.channelZeroUsed.size(), f, edit->second.name);
      add(f, edit->second.name, edit->second.channelZeroUsed);
      ++edit;
    } else {
      add(f, c, listIndex.channelZeroUsed[i]);
    }
  }
  insertBefore(nullptr);
  b.index.folderAt = folderList.takeIndex();
  b.index.conditionAt = conditionList.takeIndex();
  b.folders = folderList.finish(b.sizeFldr);
  b.conditions = conditionList.finish(b.sizeCond);
  b.skipped = skippedNodes;
  b.notes = nodeNotes;
  return b;
}

// The edits that make the lists true about paths and the folder sets above them, read from
// db; nothing when only a walk can tell (the lists are not in byte order, are held back, or
// list a node that is gone).
std::optional<std::map<std::string, Edit, std::less<>>> editsFor(
    cool::IDatabase& db, const std::vector<std::string>& paths) {
  if (!listIndex.sorted || !servicesOnState) return std::nullopt;
  std::map<std::string, Edit, std::less<>> edits;
  ConditionScanner text;
  for (const std::string& path : paths) {
    if (entryOf(path).size() != path.size() || path.empty() || path[0] != '/') return std::nullopt;
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
      const std::string node = path.substr(0, end);
      const bool last = end == std::string::npos;
      if (edits.count(node) != 0) {
        if (last) break;
        continue;
      }
      const std::size_t i = listedAt(node);
      const bool listed = i < listIndex.folderAt.size();
      if (listed && !last) continue;  // a folder set above stays one
      bool isFolder = false;
      const bool exists = nodeExists(db, node, isFolder);
      if (!exists) {
        if (listed) return std::nullopt;  // gone: a walk says what else went
        break;                            // not made (nor anything below it)
      }
      if (skipped(node)) {
        const auto at = std::lower_bound(skippedNodes.begin(), skippedNodes.end(), node);
        if (at == skippedNodes.end() || *at != node) skippedNodes.insert(at, node);
      } else if (!listed || !listIndex.channelZeroUsed[i]) {
        std::string note;
        const Entry now = conditionOf(db, node, text, &note);
        if (note.empty()) {
          nodeNotes.erase(node);
        } else {
          nodeNotes[node] = note;
        }
        const std::string_view name = entryOf(now.name);
        if (!listed) {
          edits[node] = Edit{true, std::string(name), now.channelZeroUsed, now.folder};
        } else if (listIndex.conditionAt.entry(conditions, sizeCond, i) != name) {
          edits[node] = Edit{false, std::string(name), now.channelZeroUsed, now.folder};
        } else {
          listIndex.channelZeroUsed[i] = now.channelZeroUsed;
        }
      }
      if (last) break;
    }
  }
  return edits;
}

bool summaryNow() {
  return builtOnce && rebuildConsole == RebuildConsole::summary;
}
}  // namespace

void getConditions(boost::shared_ptr<cool::IDatabase> db) {
  const auto began = std::chrono::steady_clock::now();
  const bool summary = summaryNow();
  if (!summary) printLine("Conditions DB: ");
  Built b = build(*db, true, !summary);
  builtOnce = true;
  ListChange change = differences(b);
  if (!servicesOnState) change.reload();  // readers hold lists older than those in memory
  install(std::move(b), db, began, summary, change);
}

namespace {
std::function<OutsideChanges()> outsideChanges;
}  // namespace

void setOutsideChanges(std::function<OutsideChanges()> source) {
  const std::lock_guard lists(conditionsMutex);
  outsideChanges = std::move(source);
}

void updateLists(boost::shared_ptr<cool::IDatabase> db, const std::vector<std::string>& paths) {
  const auto began = std::chrono::steady_clock::now();
  const std::size_t skippedBefore = skippedNodes.size();
  // Other writers' changes are made true with these, or the database is walked.
  OutsideChanges outside;
  if (outsideChanges) outside = outsideChanges();
  std::vector<std::string> all = paths;
  all.insert(all.end(), outside.paths.begin(), outside.paths.end());
  const auto edits = builtOnce && !outside.unknown ? editsFor(*db, all) : std::nullopt;
  if (!edits) {
    getConditions(db);
    return;
  }
  if (edits->empty()) {
    // The lists already tell the truth; a node left out of them is still printed, as by a walk.
    if (skippedNodes.size() != skippedBefore && !summaryNow()) {
      Built same;
      same.folders.reset(allocate(nullptr, static_cast<std::size_t>(sizeFldr)));
      std::memcpy(same.folders.get(), folders, static_cast<std::size_t>(sizeFldr));
      same.sizeFldr = sizeFldr;
      ListIndex& ix = same.index;
      ix.folderAt = listIndex.folderAt;
      same.skipped = skippedNodes;
      same.notes = nodeNotes;
      printLine("Conditions DB: ");
      printNodeLines(same);
    }
    return;
  }
  ListChange change;
  Built b = merged(*edits, change);
  const bool summary = summaryNow();
  if (!summary) {
    printLine("Conditions DB: ");
    printNodeLines(b);
  }
  install(std::move(b), db, began, summary, change);
}

void announceLists() {
  if (!publishedRevision) return;
  ListChange whole;
  whole.reload();
  publishListChange(whole.json(*publishedRevision, std::nullopt));
}

std::pair<std::string, std::string> walkLists(cool::IDatabase& db) {
  Built b = build(db, false);
  return {std::string(b.folders.get(), static_cast<std::size_t>(b.sizeFldr)),
          std::string(b.conditions.get(), static_cast<std::size_t>(b.sizeCond))};
}

bool listsMatchDatabase(cool::IDatabase& db) {
  Built b = build(db, false);
  const bool same =
      b.sizeFldr == sizeFldr && b.sizeCond == sizeCond &&
      std::memcmp(b.folders.get(), folders, static_cast<std::size_t>(sizeFldr)) == 0 &&
      std::memcmp(b.conditions.get(), conditions, static_cast<std::size_t>(sizeCond)) == 0;
  if (same) listIndex = std::move(b.index);  // the same lists, read later
  return same;
}

namespace {
// Remembers the nodes at path and above it that the lists leave out, for the console lines of
// the next change made in memory (a walk would print them).
void noteSkipped(cool::IDatabase& db, const std::string& path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string node = path.substr(0, end);
    if (skipped(node)) {
      const auto at = std::lower_bound(skippedNodes.begin(), skippedNodes.end(), node);
      bool isFolder = false;
      if ((at == skippedNodes.end() || *at != node) && nodeExists(db, node, isFolder)) {
        skippedNodes.insert(at, node);
      }
    }
    if (end == std::string::npos) break;
  }
}
}  // namespace

bool listedEntryOutdated(cool::IDatabase& db, const std::string& path) {
  if (skipped(path)) {
    noteSkipped(db, path);
    return false;
  }
  const std::size_t i = listedAt(path);
  if (i == listIndex.folderAt.size()) return true;
  // Channel 0 comes first and only grows forward: its first object stays the folder's first.
  if (listIndex.channelZeroUsed[i]) return false;
  ConditionScanner text;
  const Entry now = conditionOf(db, path, text, nullptr);
  if (listIndex.conditionAt.entry(conditions, sizeCond, i) != entryOf(now.name)) return true;
  listIndex.channelZeroUsed[i] = now.channelZeroUsed;
  return false;
}

bool listsOutdatedBy(const std::string& folder, const std::string& text) {
  if (const boost::shared_ptr<cool::IDatabase> db = builtFrom.lock()) {
    // Another writer may have given the folder its first object meanwhile: the database says
    // what the folder holds now, not the lists.
    return listedEntryOutdated(*db, folder);
  }
  if (skipped(folder)) return false;
  const std::size_t i = listedAt(folder);
  const ListIndex& ix = listIndex;
  if (i == ix.folderAt.size()) return true;
  if (ix.channelZeroUsed[i]) return false;  // the stored object came after an older one
  // The store is the folder's first object in channel 0, so its first object now.
  if (ix.conditionAt.entry(conditions, sizeCond, i) != entryOf(conditionName(text))) {
    return true;
  }
  listIndex.channelZeroUsed[i] = true;
  return false;
}

std::vector<std::string> listedPathsAfter(const std::string& after, std::size_t most) {
  const EntryIndex& ix = listIndex.folderAt;
  std::size_t i = 0;
  if (!after.empty()) {
    // In byte order (as the listing gives it) the last path is found again in a rebuilt list;
    // otherwise it is looked for from the start.
    i = listedAt(after);
    if (i == ix.size() && listIndex.sorted) {
      i = ix.lowerBound(folders, sizeFldr, entryOf(after));
    } else if (i < ix.size()) {
      ++i;
    }
  }
  std::vector<std::string> paths;
  if (i >= ix.size()) return paths;
  const std::string_view first = ix.entry(folders, sizeFldr, i);
  std::size_t at = static_cast<std::size_t>(first.data() - folders);
  for (; i < ix.size() && paths.size() < most; ++i) {
    const std::string_view e = entryAt(folders, sizeFldr, at);
    paths.emplace_back(e);
    at += e.size() + 1;
  }
  return paths;
}

std::string listsHeldBack() {
  if (heldBack.empty()) {
    // Built before the broker told its limit (the first build, before the start).
    const std::string past =
        pastLimit(static_cast<std::size_t>(sizeFldr), static_cast<std::size_t>(sizeCond));
    if (!past.empty()) heldBack = past + ": the lists stay as last published";
  }
  return heldBack;
}

std::string listsWouldOverflow(const std::string& folder, const std::string& text,
                               ListGrowth& growth) {
  if (skipped(folder)) return {};
  ListGrowth more;
  const std::string_view name = entryOf(conditionName(text));
  if (const std::size_t i = listedAt(folder); i < listIndex.folderAt.size()) {
    // Listed: only a first object in channel 0 changes its entry.
    const std::string_view now = listIndex.conditionAt.entry(conditions, sizeCond, i);
    if (!listIndex.channelZeroUsed[i] && name.size() > now.size()) {
      more.conditions = name.size() - now.size();
    }
  } else {
    // The folder and each folder set above it that is not listed yet, each with its entry.
    const std::string_view path = entryOf(folder);
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
      const std::string_view node = path.substr(0, end);
      const bool last = end == std::string_view::npos;
      if (listedAt(std::string(node)) == listIndex.folderAt.size()) {
        more.folders += node.size() + 1;
        more.conditions += (last ? name.size() : 1) + 1;
      }
      if (last) break;
    }
  }
  const std::size_t foldersBytes =
                        static_cast<std::size_t>(sizeFldr) + growth.folders + more.folders,
                    conditionsBytes =
                        static_cast<std::size_t>(sizeCond) + growth.conditions + more.conditions;
  if (more.folders + more.conditions > 0) {
    if (std::string past = pastLimit(foldersBytes, conditionsBytes); !past.empty()) {
      return "the lists cannot carry it: with it " + past;
    }
  }
  growth.folders += more.folders;
  growth.conditions += more.conditions;
  return {};
}
