// A client's reading of a "COND_DB_READ" answer into the objects it names, without a tree of
// JSON values: a page of a thousand objects parsed into a tree costs its reader more than the
// server spends writing it. Answers in the server's own form are read in one pass; any other
// JSON (spaces, other key orders, escapes it does not write) is read by the JSON library, with
// the same result (docs/wire-protocol.md, "Reading a folder").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cond {

//! One object of an answer.
struct ReadObject {
  std::uint32_t channel = 0;
  std::string condition, inserted;
  std::int64_t since = 0, until = 0;
  std::uint64_t size = 0;  //!< the whole text's bytes
  std::string text;        //!< the text or its head, from "text" or decoded from "textBase64"
  bool base64 = false;     //!< it travelled as "textBase64"
  bool truncated = false;
  bool operator==(const ReadObject&) const = default;
};

//! A whole answer: a page of objects, or an error and its reason.
struct ReadAnswer {
  std::string folder;  //!< "" when the answer names none
  bool isFolder = false;
  std::vector<ReadObject> objects;
  std::optional<std::string> next;  //!< the cursor of the next page; none on the last
  std::string error, reason;        //!< error "" unless the server refused or failed the read
  bool operator==(const ReadAnswer&) const = default;
};

//! Reads an answer; throws WireError when it is not JSON or not a read answer.
ReadAnswer parseReadAnswer(std::string_view json);
//! The same reading by the JSON library alone: what parseReadAnswer falls back on.
ReadAnswer parseReadAnswerByLibrary(std::string_view json);

}  // namespace cond
