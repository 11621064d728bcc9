// The handles a database gives out besides itself, each sharing its session: a listing, a folder
// and a write batch. The facade (Database.cpp) makes them through the calls below; each handle
// takes the session's mutex for every call into it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Backend.h"
#include "Session.h"
#include "cool/IDatabase.h"
#include "cool/IFolder.h"
#include "cool/NodeList.h"

namespace cool::detail {

//! The listing of walk walk, read as the walk goes (ListingWalk.cpp).
NodeList listingHandle(SessionPtr session, std::uint64_t walk, bool ascending);
//! A handle of the folder of row, with the walk's first object of it when first holds one (see
//! Session::takeFirst); writeRefusal says why it may not store, or is null (Folder.cpp).
IFolderPtr folderHandle(SessionPtr session, const NodeRow& row,
                        std::shared_ptr<const std::string> writeRefusal, FirstHint first);
//! The handle of the batch just opened in the session, rolled back unless committed
//! (WriteBatch.cpp).
std::unique_ptr<IWriteBatch> batchHandle(SessionPtr session);

}  // namespace cool::detail
