// The object topics: every folder's current object of each channel (the one with the greatest
// start, valid from then on unless it was stored with an end) retained on
// "<prefix>/objects/<channel>/<path without its leading '/'>", so that readers follow the
// conditions themselves, pushed by the broker (docs/wire-protocol.md, "Object topics"). Stores
// publish theirs before their answers; the follower publishes other writers' objects; a pass
// publishes them all once the server runs, and again for a broker linked again. Every call that
// reads the database holds conditionsMutex (Snapshot.h), so that a pass never publishes an
// object older than one a command has published.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Snapshot.h"
#include "cool/ChannelSelection.h"
#include "cool/IDatabase.h"
#include "cool/IFolder.h"
#include "dim/DimServer.h"

//! Which folders have object topics and how much of a text they carry.
struct ObjectSettings {
  bool enabled = true;  //!< CONDITIONS_OBJECTS=none turns them off (default: all)
  std::vector<std::string>
      subtrees;  //!< only these subtrees (each without a trailing '/'); all when empty
  std::size_t maxBytes = 1 << 20;  //!< CONDITIONS_OBJECT_MAX_BYTES: longer texts are cut (1 MiB)

  //! True when folder has object topics: everything, or folder at or below one of the subtrees.
  bool covers(std::string_view folder) const;
};

//! The topic of folder's object in channel, below the prefix: "objects/<channel>/<path>".
std::string objectTopic(cool::ChannelId channel, std::string_view folder);

//! The retained message that carries object (of a folder), its text cut to maxBytes: the
//! payload in text, the properties since, until, inserted, condition, size and truncated.
DimRetained objectMessage(const cool::IObject& object, std::string_view folder,
                          std::size_t maxBytes, std::string& text);

class ObjectTopics {
 public:
  //! passes: a handle of its own (read-only will do) that the passes read through; they start
  //! with the server (DimServer::setRetainedPass is set here and unset by the destructor, which
  //! must run after DimServer::stop()). followed: the follower runs and calls changed() with
  //! this server's own stores too.
  ObjectTopics(ObjectSettings settings, boost::shared_ptr<cool::IDatabase> passes, bool followed);
  ~ObjectTopics();
  ObjectTopics(const ObjectTopics&) = delete;
  ObjectTopics& operator=(const ObjectTopics&) = delete;

  //! Publishes folder's current object of channel, read from db, after a store of this server's
  //! (a command's). Throws what the database layer throws.
  void stored(cool::IDatabase& db, const std::string& folder, cool::ChannelId channel)
      REQUIRES(conditionsMutex);
  //! Publishes the current objects of every channel of the folders at paths, read from db, as
  //! the follower found them changed; those this server's stores published already are not
  //! sent again. Throws the layer's TransientError (the database away); a folder it cannot read
  //! (another tool's) is said once on stderr and passed over.
  void changed(cool::IDatabase& db, const std::vector<std::string>& paths)
      REQUIRES(conditionsMutex);
  //! Asks for a pass on every broker: anything may have changed (the follower cannot tell).
  void republishAll();

  using Send = std::function<void(const DimRetained&, const cool::IObject&)>;

 private:
  //! Sends folder's current objects in channels, read from db, but those whose start skip
  //! holds for their channel (what the stores published); the bytes of text sent.
  std::size_t publish(cool::IDatabase& db, const std::string& folder,
                      const cool::ChannelSelection& channels, const Send& send,
                      const std::map<cool::ChannelId, cool::ValidityKey>* skip = nullptr)
      REQUIRES(conditionsMutex);
  //! The effective limit of a text: the setting, or less when the network carries less.
  std::size_t maxBytes() const;
  //! On the layer's pass thread: every covered folder's current objects, a few at a time.
  void pass(DimRetainedSink& sink);

  const ObjectSettings settings_;
  boost::shared_ptr<cool::IDatabase> passes_;  // the pass thread's alone
  const bool remember_;
  // What the stores published since the follower last looked at those folders: folder ->
  // channel -> start.
  std::map<std::string, std::map<cool::ChannelId, cool::ValidityKey>> storedSince_
      GUARDED_BY(conditionsMutex);
  // Paths the layer refused, said once.
  std::set<std::string> refused_ GUARDED_BY(conditionsMutex);
};
