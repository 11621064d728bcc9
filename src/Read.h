// The read request "COND_DB_READ": what a folder holds, for any client that may publish the
// request, answered to that client alone (docs/wire-protocol.md, "Reading a folder"). Served on
// the request's own worker threads, each read over a database connection of the readers' own,
// opened read-only: a slow or large read never delays a command, the lists or the other reads.
#pragma once

#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cool/IDatabase.h"
#include "dim/DimServer.h"
#include "locks/Mutex.h"

class ReadRequest {
 public:
  //! Registers "COND_DB_READ", answered by as many workers as handles, each read over one of
  //! dbs (read-only handles of their own, kept for the object's whole life).
  explicit ReadRequest(std::vector<boost::shared_ptr<cool::IDatabase>> dbs);
  ~ReadRequest();
  ReadRequest(const ReadRequest&) = delete;
  ReadRequest& operator=(const ReadRequest&) = delete;

 private:
  //! A handle no other read uses, until the read gives it back.
  boost::shared_ptr<cool::IDatabase> take();
  void give(boost::shared_ptr<cool::IDatabase> db);

  locks::Mutex mutex_;
  locks::CondVar returned_;
  // The handles no read uses now.
  std::vector<boost::shared_ptr<cool::IDatabase>> free_ GUARDED_BY(mutex_);
  std::unique_ptr<DimRpc> rpc_;  // first to go: its workers use the handles
};

//! An object's payload as text: its field "data", else its first text field; a record without
//! text fields gives each field printed on a line of its own.
std::string textOf(const cool::IRecord& payload);

//! The JSON answer to one request text, read from db: the objects asked for, or an "error"
//! with its "reason". Anything wrong in the request is an error answer, never an exception.
std::string readAnswer(cool::IDatabase& db, std::string_view request);
