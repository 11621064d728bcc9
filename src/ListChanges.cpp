#include "ListChanges.h"

#include <locks/Mutex.h>
#include <cstdint>
#include <cstdio>
#include <random>

#include "conditions/Names.h"
#include "dim/DimServer.h"

void ListChange::added(std::size_t at, std::string_view folder, std::string_view condition) {
  if (++entries_ > kMostEntries) return;  // reloading(): the entries are not sent
  added_.push_back({{"at", at}, {"folder", folder}, {"condition", condition}});
}

void ListChange::changed(std::size_t at, std::string_view folder, std::string_view condition) {
  if (++entries_ > kMostEntries) return;
  changed_.push_back({{"at", at}, {"folder", folder}, {"condition", condition}});
}

void ListChange::removed(std::size_t at, std::string_view folder) {
  if (++entries_ > kMostEntries) return;
  removed_.push_back({{"at", at}, {"folder", folder}});
}

std::string ListChange::json(const std::string& revision,
                             const std::optional<std::string>& follows) const {
  nlohmann::json j{{"revision", revision},
                   {"follows", follows ? nlohmann::json(*follows) : nlohmann::json()}};
  const auto whole = [&] {
    j["reload"] = true;
    return j.dump();
  };
  if (reloading()) return whole();
  j["added"] = added_;
  j["changed"] = changed_;
  j["removed"] = removed_;
  try {
    return j.dump();  // strict: a name that is not UTF-8 cannot go as JSON text
  } catch (const nlohmann::json::type_error&) {
    j.erase("added");
    j.erase("changed");
    j.erase("removed");
    return whole();
  }
}

namespace {
// A run's number: 64 random bits, so that another run's revisions never look like this one's.
std::string runNumber() {
  std::random_device random;
  const std::uint64_t n = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(n));
  return text;
}
}  // namespace

std::string nextListsRevision() {
  static const std::string run = runNumber();
  static std::uint64_t count GUARDED_BY(conditionsMutex) = 0;
  return run + ":" + std::to_string(++count);
}

namespace {
locks::Mutex lastMutex;
std::string lastRevision GUARDED_BY(lastMutex);  // of the last change published

void publishChange(const std::string& json) {
  DimRetained message{std::string("changes/") + cond::kServerName, json, {}, true};
  message.retain = false;
  DimServer::publishRetained(message);
}
}  // namespace

void publishListChange(const std::string& json, const std::string& revision) {
  // Held while publishing: a repeat never goes out between a change and its revision's record.
  const locks::MutexLock lock(lastMutex);
  publishChange(json);
  lastRevision = revision;
}

void repeatListRevision() {
  const locks::MutexLock lock(lastMutex);
  if (lastRevision.empty()) return;
  publishChange(ListChange().json(lastRevision, lastRevision));
}
