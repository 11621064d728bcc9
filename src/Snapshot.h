// The conditions snapshot: every node path of the database with the condition name its folder
// holds, published as two lists of NUL-ended entries, "FOLDERS_SERVICE" and
// "CONDITIONS_SERVICE". Builds never overlap: they run on the main thread before the server
// starts, then only on the publish/subscribe layer's single command thread, which is also the
// only thread that calls listsOutdatedBy.
#pragma once

#include <boost/shared_ptr.hpp>
#include <string>
#include <string_view>

#include "cool/IDatabase.h"
#include "dim/DimServer.h"

// The snapshot state: the current lists and their lengths in bytes (null and 0 before the first
// build). The buffers belong to the state; each build replaces them. These names, and those of
// the two services and getConditions, are the server's design: keep them.
extern char* folders;
extern int sizeFldr;
extern char* conditions;
extern int sizeCond;

// The two snapshot services, made during static initialisation over the empty state.
extern DimService foldersService;
extern DimService conditionsService;

//! Builds the snapshot from db, prints its console lines, installs and publishes it, then frees
//! the previous lists. A database error passes through and leaves the previous snapshot in place.
void getConditions(boost::shared_ptr<cool::IDatabase> db);

//! True when the published lists no longer tell the truth after text was stored into folder in
//! channel 0: the folder is not listed, or the store became its first object and names another
//! condition than the listed one. Answered from memory, without the database.
bool listsOutdatedBy(const std::string& folder, const std::string& text);
