// What the network clients (condctl, dimctl) share: the files of their help, and how they end
// on an error: the message made safe for a terminal, and an exit status a script tells apart (3
// when nothing live answered by that name, 1 for anything else).
#pragma once

#include <exception>
#include <ostream>
#include <string_view>

#include "conditions/Escape.h"
#include "dim/Exception.h"

namespace tools {

//! The "Files:" section of their help (and so of their man pages): the broker login's files.
inline constexpr char kBrokerFilesHelp[] =
    "\nFiles:\n"
    "  DIM_BROKER_PASSWORD_FILE\n"
    "         the file it names holds the login's password on its first line (mode 600)\n"
    "  DIM_BROKER_CAFILE\n"
    "         the CA certificate it names verifies the broker's (without it, mqtts:// uses\n"
    "         the system's CA store)\n";

//! Called in a catch block: reports the exception being handled as "TOOL: message" (with
//! notFoundHint after a NotFound's message) and returns the exit status. An exception that is
//! not a std::exception goes on.
inline int clientFailure(std::string_view tool, std::ostream& err,
                         std::string_view notFoundHint = {}) {
  try {
    throw;
  } catch (const dim::NotFound& e) {
    err << tool << ": " << cond::escaped(e.what()) << notFoundHint << '\n';
    return 3;
  } catch (const std::exception& e) {
    err << tool << ": " << cond::escaped(e.what()) << '\n';
    return 1;
  }
}

}  // namespace tools
