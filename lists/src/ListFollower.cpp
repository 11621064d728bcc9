#include <conditions/ListFollower.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "conditions/Names.h"
#include "dim/Exception.h"

namespace cond {

namespace {
constexpr auto kRetry = std::chrono::milliseconds(200);
constexpr auto kListsTimeout = std::chrono::seconds(5);

constexpr std::size_t kMarkEvery = 1024;  // entries between two marks, when made

// Where the entry i entries after the one starting at byte at starts (list.size() for one past
// the last), or npos when the list has fewer entries.
std::size_t stepFrom(const std::string& list, std::size_t at, std::size_t i) {
  // Whole blocks are counted (a loop the compiler vectorises) and stepped over; only the block
  // holding the entry's start is read byte by byte.
  constexpr std::size_t kBlock = 4096;
  const char* const data = list.data();
  if (at > list.size()) return std::string::npos;
  while (i > 0 && list.size() - at > kBlock) {
    const auto n = static_cast<std::size_t>(std::count(data + at, data + at + kBlock, '\0'));
    if (n >= i) break;
    i -= n;
    at += kBlock;
  }
  for (; i > 0 && at < list.size(); ++at) {
    if (data[at] == '\0') --i;
  }
  return i == 0 ? at : std::string::npos;
}

std::size_t lengthAt(const std::string& list, std::size_t at) {
  const void* nul = std::memchr(list.data() + at, '\0', list.size() - at);
  return nul == nullptr
             ? list.size() - at
             : static_cast<std::size_t>(static_cast<const char*>(nul) - list.data()) - at;
}

// Entry i of each list (its start and length), or nothing.
struct Entry {
  std::size_t folder, folderLength, condition, conditionLength;
};
std::optional<Entry> entryAt(const std::string& f, const std::string& c, const ListMarks& marks,
                             std::size_t i) {
  const auto at = marks.offsets(f, c, i);
  if (!at || at->first >= f.size() || at->second >= c.size()) return std::nullopt;
  return Entry{at->first, lengthAt(f, at->first), at->second, lengthAt(c, at->second)};
}

std::string revisionOf(const dim::Value& v) {
  const auto it = v.properties.find("revision");
  return it == v.properties.end() ? std::string() : it->second;
}
}  // namespace

std::optional<ListFollower::Revision> ListFollower::parseRevision(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
  Revision r{text.substr(0, colon), 0};
  const char* end = text.data() + text.size();
  const auto [p, ec] = std::from_chars(text.data() + colon + 1, end, r.n);
  if (ec != std::errc() || p != end) return std::nullopt;
  return r;
}

void ListMarks::build(const std::string& folders, const std::string& conditions) {
  marks_.assign(1, Mark{0, 0, 0});
  moves_ = 0;
  for (std::size_t entry = kMarkEvery;; entry += kMarkEvery) {
    const Mark& last = marks_.back();
    const std::size_t f = stepFrom(folders, last.folder, kMarkEvery);
    const std::size_t c = stepFrom(conditions, last.condition, kMarkEvery);
    if (f == std::string::npos || c == std::string::npos) return;
    marks_.push_back({entry, f, c});
  }
}

std::optional<std::pair<std::size_t, std::size_t>> ListMarks::offsets(const std::string& folders,
                                                                      const std::string& conditions,
                                                                      std::size_t i) const {
  Mark from{0, 0, 0};
  const auto after = std::upper_bound(marks_.begin(), marks_.end(), i,
                                      [](std::size_t n, const Mark& m) { return n < m.entry; });
  if (after != marks_.begin()) from = *std::prev(after);
  const std::size_t f = stepFrom(folders, from.folder, i - from.entry);
  const std::size_t c = stepFrom(conditions, from.condition, i - from.entry);
  if (f == std::string::npos || c == std::string::npos) return std::nullopt;
  return std::make_pair(f, c);
}

// A mark at the entry changed stays true: the entry now at its place starts where it did.
void ListMarks::inserted(std::size_t at, std::size_t folderBytes, std::size_t conditionBytes) {
  ++moves_;
  for (Mark& m : marks_) {
    if (m.entry <= at) continue;
    ++m.entry;
    m.folder += folderBytes;
    m.condition += conditionBytes;
  }
}

void ListMarks::erased(std::size_t at, std::size_t folderBytes, std::size_t conditionBytes) {
  ++moves_;
  for (Mark& m : marks_) {
    if (m.entry <= at) continue;
    --m.entry;
    m.folder -= folderBytes;
    m.condition -= conditionBytes;
  }
}

void ListMarks::renamed(std::size_t at, std::ptrdiff_t delta) {
  for (Mark& m : marks_) {
    if (m.entry > at) {
      m.condition = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m.condition) + delta);
    }
  }
}

bool ListFollower::apply(const std::string& json, const Revision& held, std::string& folders,
                         std::string& conditions) {
  ListMarks marks;
  marks.build(folders, conditions);
  return apply(json, held, folders, conditions, marks);
}

namespace {
// The lists a change edits in place, with their marks and what the change did, in three steps:
// each false when the change does not fit the lists (which may then be left half changed).
struct Edit {
  std::string &f, &c;
  ListMarks& marks;
  ListFollower::Delta* delta;

  // The entries removed, by their places before the change, from the last.
  bool remove(const nlohmann::json& entries) {
    std::vector<std::pair<std::size_t, std::string>> removed;
    for (const auto& r : entries) {
      removed.emplace_back(r.at("at").get<std::size_t>(), r.at("folder").get<std::string>());
    }
    std::sort(removed.begin(), removed.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (const auto& [at, folder] : removed) {
      const auto e = entryAt(f, c, marks, at);
      if (!e || f.compare(e->folder, e->folderLength, folder) != 0) return false;
      f.erase(e->folder, e->folderLength + 1);
      c.erase(e->condition, e->conditionLength + 1);
      marks.erased(at, e->folderLength + 1, e->conditionLength + 1);
      if (delta != nullptr) delta->removed.push_back(folder);
    }
    return true;
  }

  // The entries added, by their places after the change, from the first.
  bool add(const nlohmann::json& entries) {
    for (const auto& a : entries) {
      const auto at = a.at("at").get<std::size_t>();
      const auto o = marks.offsets(f, c, at);
      const std::string folder = a.at("folder").get<std::string>() + std::string(1, '\0');
      const std::string condition = a.at("condition").get<std::string>() + std::string(1, '\0');
      // An entry ends at its first NUL: one inside would make two, and the marks wrong.
      if (!o || folder.find('\0') + 1 != folder.size() ||
          condition.find('\0') + 1 != condition.size()) {
        return false;
      }
      f.insert(o->first, folder);
      c.insert(o->second, condition);
      marks.inserted(at, folder.size(), condition.size());
      if (delta != nullptr) delta->added.push_back(folder.substr(0, folder.size() - 1));
    }
    return true;
  }

  // The new condition names of listed folders.
  bool rename(const nlohmann::json& entries) {
    for (const auto& ch : entries) {
      const auto at = ch.at("at").get<std::size_t>();
      const auto e = entryAt(f, c, marks, at);
      const std::string folder = ch.at("folder").get<std::string>();
      const std::string condition = ch.at("condition").get<std::string>();
      if (!e || f.compare(e->folder, e->folderLength, folder) != 0 ||
          condition.find('\0') != std::string::npos) {
        return false;
      }
      c.replace(e->condition, e->conditionLength, condition);
      marks.renamed(at, static_cast<std::ptrdiff_t>(condition.size()) -
                            static_cast<std::ptrdiff_t>(e->conditionLength));
      if (delta != nullptr) delta->changed.push_back(folder);
    }
    return true;
  }
};
}  // namespace

bool ListFollower::apply(const std::string& json, const Revision& held, std::string& folders,
                         std::string& conditions, ListMarks& marks, Delta* delta) {
  // Marks that drifted apart (many entries added between two) are made anew.
  if (marks.moves() > kMarkEvery) marks.build(folders, conditions);
  try {
    const auto j = nlohmann::json::parse(json);
    if (!j.at("follows").is_string() || parseRevision(j["follows"].get<std::string>()) != held) {
      return false;
    }
    // In place: a change that does not fit leaves them half changed, and they are taken again.
    // Removed first, then added, then the new names.
    Edit edit{folders, conditions, marks, delta};
    return edit.remove(j.at("removed")) && edit.add(j.at("added")) && edit.rename(j.at("changed"));
  } catch (const nlohmann::json::exception&) {
    return false;  // not a change of ours: the lists are taken again
  }
}

ListFollower::ListFollower(dim::Client& client, OnLists onLists, std::string server)
    : ListFollower(
          client,
          [onLists = std::move(onLists)](const std::string& folders, const std::string& conditions,
                                         const Delta&) { onLists(folders, conditions); },
          std::move(server)) {}

ListFollower::ListFollower(dim::Client& client, OnDelta onDelta, std::string server)
    : client_(client), onDelta_(std::move(onDelta)), server_(std::move(server)) {
  // Before the lists are taken: no change after them is missed.
  changes_ = client_.subscribeRetained("changes/" + server_, [this](const dim::Retained& r) {
    if (r.retained) return;  // changes are never retained: someone else's
    {
      const locks::MutexLock lock(mutex_);
      bytes_ += r.payload.size();
      queue_.push_back(r.payload);
    }
    wake_.notifyAll();
  });
  thread_ = std::thread([this] { run(); });
}

ListFollower::~ListFollower() {
  {
    const locks::MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.notifyAll();
  thread_.join();
  changes_.reset();
}

std::uint64_t ListFollower::reloads() const {
  const locks::MutexLock lock(mutex_);
  return reloads_;
}

std::uint64_t ListFollower::bytesReceived() const {
  const locks::MutexLock lock(mutex_);
  return bytes_;
}

std::uint64_t ListFollower::applied() const {
  const locks::MutexLock lock(mutex_);
  return applied_;
}

namespace {
// Holds a copy of list in into, with room for the entries changes add: the first of them does
// not copy the list whole again.
void keep(std::string& into, const std::string& list) {
  into.clear();
  into.reserve(list.size() + list.size() / 8 + 4096);
  into.append(list);
}
}  // namespace

bool ListFollower::reload() {
  struct Taken {
    dim::Value value;  // shares the client's buffer: the list is copied once, below
    std::string revision;
    bool have = false;
  };
  locks::Mutex m;  // guards f and c
  locks::CondVar cv;
  Taken f, c;
  const auto taker = [&](Taken& t) {
    return [&](const dim::Value& v) {
      {
        const locks::MutexLock lock(m);
        t = Taken{v, revisionOf(v), true};
      }
      cv.notifyAll();
    };
  };
  seenConnections_ = client_.connections();
  try {
    auto subFolders = client_.subscribe(kFoldersServiceName, taker(f));
    auto subConditions = client_.subscribe(kConditionsServiceName, taker(c));
    const locks::MutexLock lock(m);
    // The lists of one revision: the folders list comes again after the conditions list.
    const bool paired = cv.waitFor(m, kListsTimeout, [&] {
      return (f.have && c.have && f.revision == c.revision) || stopping();
    });
    if (!paired) return false;
    keep(folders_, f.value.bytes());
    keep(conditions_, c.value.bytes());
    marks_.build(folders_, conditions_);
    delta_ = Delta{};                   // taken whole
    held_ = parseRevision(f.revision);  // none from a server without revisions
  } catch (const dim::Error&) {
    return false;  // no live server yet, or the broker lost: tried again
  }
  {
    const locks::MutexLock lock(mutex_);
    ++reloads_;
    bytes_ += folders_.size() + conditions_.size();
  }
  return true;
}

bool ListFollower::stopping() {
  const locks::MutexLock lock(mutex_);
  return stopping_;
}

ListFollower::Step ListFollower::handle(const std::string& json) {
  std::optional<Revision> revision;
  bool whole = false;
  try {
    const auto j = nlohmann::json::parse(json);
    if (!j.is_object() || !j.contains("revision") || !j["revision"].is_string()) {
      return Step::skip;
    }
    revision = parseRevision(j["revision"].get<std::string>());
    whole = j.value("reload", false);
  } catch (const nlohmann::json::exception&) {
    return Step::skip;
  }
  if (!revision) return Step::skip;
  if (held_ && held_->run == revision->run && revision->n <= held_->n) {
    return Step::skip;  // already in the lists held
  }
  if (whole || !held_) return Step::reload;
  if (!apply(json, *held_, folders_, conditions_, marks_, &delta_)) return Step::reload;
  held_ = revision;
  return Step::applied;
}

void ListFollower::run() {
  bool wanted = true;  // the whole lists are wanted
  std::deque<std::string> changes;
  while (takeChanges(changes)) {
    // Lost messages while the connection was down: only the whole lists are sure.
    if (client_.connections() != seenConnections_) wanted = true;
    bool changed = false;
    if (wanted) {
      if (!reload()) {
        putBack(changes);  // for the next try
        continue;
      }
      wanted = false;
      changed = true;
    }
    if (!applyAll(changes, changed)) {
      // Taken again at once: every change received was published after lists at least as new.
      if (!reload()) {
        wanted = true;
        continue;
      }
      changed = true;
    }
    if (changed) {
      onDelta_(folders_, conditions_, delta_);
      delta_ = Delta{false, {}, {}, {}};
    }
  }
}

bool ListFollower::takeChanges(std::deque<std::string>& changes) {
  const locks::MutexLock lock(mutex_);
  wake_.waitFor(mutex_, kRetry, [&]() REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
  if (stopping_) return false;
  changes.clear();
  changes.swap(queue_);
  return true;
}

void ListFollower::putBack(const std::deque<std::string>& changes) {
  const locks::MutexLock lock(mutex_);
  queue_.insert(queue_.begin(), changes.begin(), changes.end());
}

bool ListFollower::applyAll(const std::deque<std::string>& changes, bool& changed) {
  for (const std::string& json : changes) {
    const Step step = handle(json);
    if (step == Step::reload) return false;
    if (step == Step::applied) {
      changed = true;
      const locks::MutexLock lock(mutex_);
      ++applied_;
    }
  }
  return true;
}

}  // namespace cond
