// Node paths: validation and navigation, shared by every backend.
#pragma once

#include <string>
#include <string_view>

namespace cool::detail {

//! Throws InvalidPath, naming the path and the fault, unless path is a well-formed node path.
void validatePath(const std::string& path);
//! True when path is a well-formed node path.
bool isValidPath(std::string_view path);
//! The parent of a valid path other than "/" ("/a/b" -> "/a", "/a" -> "/").
std::string parentPath(const std::string& path);
//! A text made printable for a message: control and non-ASCII bytes as \xNN.
std::string printable(const std::string& text);

}  // namespace cool::detail
