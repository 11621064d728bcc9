// The read request "COND_DB_READ" as the server and its clients share it: its name and limits,
// and how payload texts travel in its JSON answers (docs/wire-protocol.md, "Reading a folder").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "conditions/WireError.h"

namespace cond {

inline constexpr char kReadRequestName[] = "COND_DB_READ";
//! Objects per answer: the default and the most a request may ask.
inline constexpr std::size_t kReadDefaultLimit = 100, kReadMaxLimit = 1000;
//! The bytes of each payload text a "head" answer carries at most.
inline constexpr std::size_t kReadHeadBytes = 64 * 1024;
//! A "head" answer's JSON text stays below this many bytes, whatever the folder holds.
inline constexpr std::size_t kReadHeadAnswerBytes = 1024 * 1024;
//! The longest request the server reads.
inline constexpr std::size_t kReadMaxRequest = 8192;
//! Requests waiting for the server's reader at most; past it the answer is "busy".
inline constexpr std::size_t kReadQueueLimit = 64;

//! True when text is valid UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool validUtf8(std::string_view text);
//! The longest head of text of at most bytes that does not end inside a UTF-8 sequence (text
//! valid UTF-8); bytes itself otherwise.
std::size_t utf8Cut(std::string_view text, std::size_t bytes);
//! True when a text travels as "text" in an answer: valid UTF-8 whose JSON string form is no
//! longer than its base64 form. Otherwise it travels as "textBase64".
bool travelsAsText(std::string_view text);

//! Standard base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);
//! The bytes of standard base64 text; throws WireError when it is not base64.
std::string fromBase64(std::string_view text);

}  // namespace cond
