// The read request "COND_DB_READ": what a folder holds, for any client that may publish the
// request, answered to that client alone (docs/wire-protocol.md, "Reading a folder"). Served on
// the request's own worker thread, over a database connection of its own, opened read-only:
// a slow or large read never delays a command or the lists.
#pragma once

#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "cool/IDatabase.h"
#include "dim/DimServer.h"

class ReadRequest {
 public:
  //! Registers "COND_DB_READ", answered from db (a read-only handle of its own, kept for the
  //! object's whole life).
  explicit ReadRequest(boost::shared_ptr<cool::IDatabase> db);
  ~ReadRequest();
  ReadRequest(const ReadRequest&) = delete;
  ReadRequest& operator=(const ReadRequest&) = delete;

 private:
  boost::shared_ptr<cool::IDatabase> db_;
  std::unique_ptr<DimRpc> rpc_;  // first to go: its worker uses db_
};

//! An object's payload as text: its field "data", else its first text field; a record without
//! text fields gives each field printed on a line of its own.
std::string textOf(const cool::IRecord& payload);

//! The JSON answer to one request text, read from db: the objects asked for, or an "error"
//! with its "reason". Anything wrong in the request is an error answer, never an exception.
std::string readAnswer(cool::IDatabase& db, std::string_view request);
