// The lists built by a walk of the database, installed and published (Snapshot.h); the changes
// made to them in memory after stores are in ListEdits.cpp, the state both share in
// SnapshotState.h.
#include "Snapshot.h"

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
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <conditions/ConditionScanner.h>
#include "Console.h"
#include "ConsoleWriter.h"
#include "ListChanges.h"
#include "SnapshotState.h"
#include "Status.h"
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

locks::Mutex conditionsMutex;

namespace snapshot {

ListIndex listIndex;
std::vector<std::string> skippedNodes;
std::map<std::string, std::string, std::less<>> nodeNotes;
std::size_t listedFolderCount = 0;
bool servicesOnState = true;
bool builtOnce = false;

namespace {

// The payload field that names a folder's condition, as the record's lookups take it.
const std::string kDataField = cond::kDataField;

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

// The largest list the network carries: MQTT's limit, or the broker's maximum packet size.
std::size_t largestList() {
  return std::min<std::size_t>(DimServer::largestValue(), std::numeric_limits<int>::max());
}

// Builds the lists from db; with print, with the console lines of a build. The listing is read
// as the walk goes, so both lists grow with it; each is then shrunk to exactly its length.
Built build(cool::IDatabase& db, bool print, bool nodeLines = true) REQUIRES(conditionsMutex) {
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

// Lists larger than the network carries (another writer's) are kept as the state, so that
// every check reads the truth, but not published: the services go on pointing at the lists
// published last, held here, until lists that fit replace them (servicesOnState false).
Buffer heldFolders GUARDED_BY(conditionsMutex), heldConditions GUARDED_BY(conditionsMutex);
// Why the state's lists are not published, "" when they are.
std::string heldBack GUARDED_BY(conditionsMutex);

// Set before the first build, read by the builds (which never overlap).
std::atomic<RebuildConsole> rebuildConsole{RebuildConsole::full};

// The revision published last, none before the first publication or after lists held back
// (readers then take the whole lists again).
std::optional<std::string> publishedRevision GUARDED_BY(conditionsMutex);

// What turned the lists in memory into b's: entry by entry when both are in byte order (a
// merge of the two), otherwise "take the whole lists".
ListChange differences(const Built& b) REQUIRES(conditionsMutex) {
  ListChange change;
  if (!listIndex.sorted || !b.index.sorted) {
    change.reload();
    return change;
  }
  const std::size_t n = listIndex.folderAt.size(), m = b.index.folderAt.size();
  // A change holds at least as many entries as the lists' lengths differ by (the first build's
  // every entry): past the most one tells, no entry is looked at.
  if ((n > m ? n - m : m - n) > ListChange::kMostEntries) {
    change.reload();
    return change;
  }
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

}  // namespace

// As readConditionOf, and what this build cannot read gives "-" and a line (SnapshotState.h).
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

char* allocate(char* old, std::size_t bytes) {
  char* p = static_cast<char*>(std::realloc(old, bytes == 0 ? 1 : bytes));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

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

void install(Built b, std::chrono::steady_clock::time_point began, bool summary,
             const ListChange& change) {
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
  // Behind both lists on the same links (a reader that takes them at this revision drops it),
  // and ahead of the folders list's second message: followers need not wait for its megabytes.
  publishListChange(change.json(revision, publishedRevision), revision);
  publishedRevision = revision;
  // Once more, after the conditions: a subscriber of the folders list alone learns that both
  // lists now match.
  foldersService.updateService(folders, sizeFldr, properties());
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

bool summaryNow() {
  return builtOnce && rebuildConsole == RebuildConsole::summary;
}

}  // namespace snapshot

using namespace snapshot;

void setRebuildConsole(RebuildConsole console) {
  rebuildConsole = console;
}

void getConditions(boost::shared_ptr<cool::IDatabase> db) {
  const auto began = std::chrono::steady_clock::now();
  const bool summary = summaryNow();
  if (!summary) printLine("Conditions DB: ");
  Built b = build(*db, true, !summary);
  builtOnce = true;
  ListChange change = differences(b);
  if (!servicesOnState) change.reload();  // readers hold lists older than those in memory
  install(std::move(b), began, summary, change);
}

void announceLists() {
  if (!publishedRevision) return;
  ListChange whole;
  whole.reload();
  publishListChange(whole.json(*publishedRevision, std::nullopt), *publishedRevision);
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
