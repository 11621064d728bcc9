// The lists changed in memory after stores, instead of a walk: the edits that the nodes of a
// store (and what other writers changed) make, merged into the lists with the bytes and console
// lines a walk would give; and the checks of a store against the lists before and after it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <conditions/ConditionScanner.h>
#include "Console.h"
#include "ListChanges.h"
#include "Snapshot.h"
#include "SnapshotState.h"

using namespace snapshot;

namespace {

// An entry the lists in memory lack or list wrong, as the database holds it now.
struct Edit {
  bool insert = false;
  std::string name;
  bool channelZeroUsed = false, folder = false;
};
using Edits = std::map<std::string, Edit, std::less<>>;

// The lists in memory with edits (by path, in byte order) merged in; change gets each one.
Built merged(const Edits& edits, ListChange& change) REQUIRES(conditionsMutex) {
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

// Remembers a node that the lists leave out, for the console lines of the next change made in
// memory (a walk would print it).
bool remembered(const std::string& node) REQUIRES(conditionsMutex) {
  return std::binary_search(skippedNodes.begin(), skippedNodes.end(), node);
}
void rememberSkipped(const std::string& node) REQUIRES(conditionsMutex) {
  const auto at = std::lower_bound(skippedNodes.begin(), skippedNodes.end(), node);
  if (at == skippedNodes.end() || *at != node) skippedNodes.insert(at, node);
}

// The edit of the node at node, listed at i (or not, when i is past the list), as the database
// holds it now; its console notes are kept for the next change's lines.
void editEntry(cool::IDatabase& db, const std::string& node, std::size_t i, Edits& edits,
               ConditionScanner& text) REQUIRES(conditionsMutex) {
  std::string note;
  const Entry now = conditionOf(db, node, text, &note);
  if (note.empty()) {
    nodeNotes.erase(node);
  } else {
    nodeNotes[node] = note;
  }
  const std::string_view name = entryOf(now.name);
  if (i == listIndex.folderAt.size()) {
    edits[node] = Edit{true, std::string(name), now.channelZeroUsed, now.folder};
  } else if (listIndex.conditionAt.entry(conditions, sizeCond, i) != name) {
    edits[node] = Edit{false, std::string(name), now.channelZeroUsed, now.folder};
  } else {
    listIndex.channelZeroUsed[i] = now.channelZeroUsed;
  }
}

// What a node on a store's path leads to: the node below it, the path's end (nothing made
// there), or a walk (only a walk can tell what else changed).
enum class NodeStep { next, end, walk };

// Edits node (the path's last one when last) into edits when the lists lack it or may list it
// wrong.
NodeStep editNode(cool::IDatabase& db, const std::string& node, bool last, Edits& edits,
                  ConditionScanner& text) REQUIRES(conditionsMutex) {
  const std::size_t i = listedAt(node);
  const bool listed = i < listIndex.folderAt.size();
  if (listed && !last) return NodeStep::next;  // a folder set above stays one
  bool isFolder = false;
  if (!nodeExists(db, node, isFolder)) {
    // Gone: a walk says what else went. Not made: nor anything below it.
    return listed ? NodeStep::walk : NodeStep::end;
  }
  if (skipped(node)) {
    rememberSkipped(node);
  } else if (!listed || !listIndex.channelZeroUsed[i]) {
    editEntry(db, node, i, edits, text);
  }
  return NodeStep::next;
}

// Adds the edits of path and the folder sets above it; false when only a walk can tell.
bool editPath(cool::IDatabase& db, const std::string& path, Edits& edits, ConditionScanner& text)
    REQUIRES(conditionsMutex) {
  if (entryOf(path).size() != path.size() || path.empty() || path[0] != '/') return false;
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string node = path.substr(0, end);
    const bool last = end == std::string::npos;
    if (edits.count(node) == 0) {
      const NodeStep step = editNode(db, node, last, edits, text);
      if (step == NodeStep::walk) return false;
      if (step == NodeStep::end) return true;
    }
    if (last) return true;
  }
}

// The edits that make the lists true about paths and the folder sets above them, read from
// db; nothing when only a walk can tell (the lists are not in byte order, are held back, or
// list a node that is gone).
std::optional<Edits> editsFor(cool::IDatabase& db, const std::vector<std::string>& paths)
    REQUIRES(conditionsMutex) {
  if (!listIndex.sorted || !servicesOnState) return std::nullopt;
  Edits edits;
  ConditionScanner text;
  for (const std::string& path : paths) {
    if (!editPath(db, path, edits, text)) return std::nullopt;
  }
  return edits;
}

std::function<OutsideChanges()> outsideChanges GUARDED_BY(conditionsMutex);
}  // namespace

void setOutsideChanges(std::function<OutsideChanges()> source) {
  const locks::MutexLock lists(conditionsMutex);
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
  install(std::move(b), began, summary, change);
}

namespace {
// Remembers the nodes at path and above it that the lists leave out, for the console lines of
// the next change made in memory (a walk would print them).
void noteSkipped(cool::IDatabase& db, const std::string& path) REQUIRES(conditionsMutex) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string node = path.substr(0, end);
    bool isFolder = false;
    if (skipped(node) && !remembered(node) && nodeExists(db, node, isFolder)) rememberSkipped(node);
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
