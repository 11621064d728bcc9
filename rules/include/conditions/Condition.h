// How a condition update is written into the database: the one rule that the server's command
// and `conddb store` share. A condition is a text in the field "data" of a folder made for it;
// a missing folder is created first, with its missing parents.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "conditions/CommandPayload.h"
#include "conditions/Keys.h"
#include "cool/FolderSpecification.h"
#include "cool/IDatabase.h"
#include "cool/Types.h"

namespace cond {

inline constexpr char kDataField[] = "data";
inline constexpr cool::StorageType::TypeId kDataType = cool::StorageType::String16M;
inline constexpr char kFolderDescription[] = "Test Folder <storage_type=7>";
inline constexpr cool::ChannelId kChannel = 0;
// The wire's limits and keys are the database's: a client checks what the store would refuse.
static_assert(kTextLimit == cool::StorageType::maxSize(kDataType));
static_assert(kKeyMin == cool::ValidityKeyMin && kKeyMax == cool::ValidityKeyMax);

//! Told just before storeCondition creates the folder (true), and again (false) when the
//! creation found that another writer had made it meanwhile, so it was found after all.
using CreationHook = std::function<void(bool creating)>;

//! Stores text as one object of folder, valid from since to the end of the key range, in
//! channel: checks that the folder exists, takes it, or creates it (with its parents) when it
//! does not; a folder created meanwhile by another writer is taken as found. Throws what the
//! database layer throws, a since before the first key or at or before the latest object's
//! (InvalidInterval, InsertionIntoPast) said as starts and keys; the folder stays if the store
//! then fails.
void storeCondition(cool::IDatabase& db, const std::string& folder, cool::ValidityKey since,
                    const std::string& text, const CreationHook& onCreate = {},
                    cool::ChannelId channel = kChannel);

//! True when folder's latest object in channel starts at since and holds exactly text: what a
//! store of that text from since has left, so a second one (a command resent) has nothing to
//! write. With latestOnly false, any object starting at since counts: a retry after a commit
//! whose answer was lost may find another writer's later object on top of its own. Throws what
//! the database layer throws.
bool holdsLatest(cool::IDatabase& db, const std::string& folder, cool::ValidityKey since,
                 const std::string& text, bool latestOnly = true,
                 cool::ChannelId channel = kChannel);

}  // namespace cond
