// condctl's command line: its subcommands, the words and options of each, and its help. The
// subcommands themselves are in Condctl.cpp.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "conditions/ReadProtocol.h"

namespace condctl {

// What the command line said: each subcommand, and the words and options of each.
struct Args {
  CLI::App *list = nullptr, *watch = nullptr, *runNumber = nullptr, *status = nullptr;
  CLI::App *update = nullptr, *history = nullptr, *show = nullptr;
  // watch
  bool objects = false;
  std::vector<std::string> subtrees;
  // update
  std::string folder, start, updateStart, text, file;
  CLI::Option *firstWord = nullptr, *secondWord = nullptr, *updateStartOpt = nullptr;
  CLI::Option *textOpt = nullptr, *fileOpt = nullptr;
  double timeoutSeconds = 30;
  bool noWait = false;
  // history, show
  std::string readFolder, readStart, fromStart = "0", showStart, showKey;
  int pageLimit = static_cast<int>(cond::kReadDefaultLimit);
  std::uint32_t channel = 0;
  CLI::Option *showStartOpt = nullptr, *showKeyOpt = nullptr;
  double readTimeout = 30;
};

//! Describes condctl's subcommands, their options (into a) and the help's examples to app.
void addSubcommands(CLI::App& app, Args& a);

}  // namespace condctl
