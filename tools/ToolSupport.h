// What the command-line tools share: reading a payload file with a bound, splitting a list of
// NUL-ended entries, the version line, options that exclude each other, reading the command
// line, a copy's progress.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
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

//! Makes the options mutually exclusive: any two of them given together is bad usage.
void excludeEachOther(std::initializer_list<CLI::Option*> options);

//! Parses argv into app: nothing when the tool goes on, or the status to exit with (0 after
//! --help or --version, 2 for bad usage with its message on err). A first word that is not an
//! option (nor the value of one of valueOptions, the app's own options that take one) and names
//! no subcommand is bad usage: "<name>: unknown subcommand 'lst'; one of: create, ls, ...".
std::optional<int> parseArguments(CLI::App& app, const std::string& name, int argc, char** argv,
                                  std::ostream& out, std::ostream& err,
                                  std::initializer_list<std::string_view> valueOptions = {});

//! A copy's progress: "D of T nodes (P%), O objects, E s so far, about L s left", the nodes
//! done bounded by the total (read before the copy, so a writer may have moved it).
std::string copyProgress(std::uint64_t done, std::uint64_t total, std::uint64_t objects,
                         double elapsedSeconds);

}  // namespace tools
