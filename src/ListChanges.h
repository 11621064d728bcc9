// The lists' revisions and their changes. Every publication of the lists carries a revision
// (user property "revision", "<run>:<n>": the run a random number drawn at the start, n counted
// from 1), and each change to them goes as JSON on "<prefix>/changes/<server name>" (QoS 1, not
// retained), so that a reader holding the lists of one revision follows the next ones without
// taking the whole lists again (docs/wire-protocol.md, "List changes").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Snapshot.h"

//! One change to the lists, gathered entry by entry in list order, then published.
class ListChange {
 public:
  //! More entries than this in one change: readers are told to take the whole lists instead.
  static constexpr std::size_t kMostEntries = 10000;
  //! A new entry at index at of the lists after the change (added in ascending order).
  void added(std::size_t at, std::string_view folder, std::string_view condition);
  //! A listed folder's new condition name; at: its index after the change.
  void changed(std::size_t at, std::string_view folder, std::string_view condition);
  //! An entry gone; at: its index before the change.
  void removed(std::size_t at, std::string_view folder);
  //! Readers must take the whole lists (a change not told entry by entry).
  void reload() { reload_ = true; }
  bool empty() const { return !reload_ && entries_ == 0; }
  bool reloading() const { return reload_ || entries_ > kMostEntries; }
  //! The change's JSON leading to revision from follows (none: take the lists whatever one held).
  std::string json(const std::string& revision, const std::optional<std::string>& follows) const;

 private:
  nlohmann::json added_ = nlohmann::json::array(), changed_ = nlohmann::json::array(),
                 removed_ = nlohmann::json::array();
  std::size_t entries_ = 0;
  bool reload_ = false;
};

//! The revision of the next publication of the lists: this run's, counted up by each call.
std::string nextListsRevision() REQUIRES(conditionsMutex);

//! Publishes change's JSON, which leads to revision, on the changes topic of this server (after
//! what was published before it, on every broker linked now); nothing before the start.
void publishListChange(const std::string& json, const std::string& revision);

//! Publishes on the changes topic an empty change from the revision of the last change published
//! to itself: a follower that holds it drops it, one that missed changes (its broker bridged to
//! one that restarted) sees a gap and takes the lists again. Nothing before the first change.
void repeatListRevision();
