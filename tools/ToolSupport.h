// What the command-line tools share: reading a payload file with a bound, splitting a list of
// NUL-ended entries, the version line, naming a mistyped subcommand, and the time of a line.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

//! The bytes of a regular file, at most limit of them; throws std::runtime_error naming the
//! file when it cannot be read, is a directory or a special file, or holds more than limit.
std::string readFile(const std::string& path, std::size_t limit);

//! The entries of a list of NUL-ended entries, back to back (a last entry without its NUL is
//! taken whole).
std::vector<std::string> splitList(const std::string& list);

//! Gives app --version, printing "<name> <project version>".
void addVersion(CLI::App& app, const std::string& name);

//! The bad-usage message for argv's first word that is not an option (nor the value of one of
//! valueOptions, the app's own options that take one) when it names no subcommand of app, such
//! as "unknown subcommand 'lst'; one of: create, ls, ..."; "" when there is no such word.
std::string unknownSubcommand(const CLI::App& app, int argc, char** argv,
                              std::initializer_list<std::string_view> valueOptions = {});

//! A copy's progress: "D of T nodes (P%), O objects, E s so far, about L s left", the nodes
//! done bounded by the total (read before the copy, so a writer may have moved it).
std::string copyProgress(std::uint64_t done, std::uint64_t total, std::uint64_t objects,
                         double elapsedSeconds);

}  // namespace tools
