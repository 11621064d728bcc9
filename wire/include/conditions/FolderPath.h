// What a folder path on the wire may be: '/' or '/'-separated components of letters, digits,
// '_', '-' and '.', none empty, "." or "..". The database checks the same rule on its own (it is
// a library of its own below this one); a client checks here before it sends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cond {

//! Why path is not a folder path, or nothing when it is one.
std::optional<std::string> folderPathFault(std::string_view path);

//! Throws WireError "invalid node path '<path>': <why>" (the path's bytes outside printable
//! ASCII and its backslashes as \xNN), the database's words for the same refusal.
void checkFolderPath(std::string_view path);

}  // namespace cond
