// Received or stored text made safe for a terminal: one line, nothing a terminal acts on. The
// database layer has its own (cool::detail::printable, all non-ASCII as \xNN) for the paths
// its messages quote: it sits below this and cannot call it; escapedMessage prints those once.
#pragma once

#include <string>
#include <string_view>

namespace cond {

//! text with backslash, tab, newline and carriage return as \\ \t \n \r, other control
//! characters (C0, DEL, C1) and bytes that are not valid UTF-8 as \xNN; the rest unchanged.
std::string escaped(std::string_view text);
//! The length of the valid UTF-8 sequence at text[i] (1 for an ASCII byte), or 0 when the
//! bytes there are not valid UTF-8 (overlong, surrogate, past U+10FFFF, cut short).
std::size_t utf8Sequence(std::string_view text, std::size_t i);
//! Appends escaped(text) to out.
void appendEscaped(std::string& out, std::string_view text);
//! An error message made safe for a terminal as escaped() makes text, except that a backslash
//! stays as it is: the database layer's messages already show the bytes they quote as \xNN,
//! and escaping their backslashes again would print those as \\xNN.
std::string escapedMessage(std::string_view message);

}  // namespace cond
