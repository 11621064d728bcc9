// The command-line tools, each a function over its arguments and two streams, so tests run
// them in-process. Each returns its exit status: 0 success, 1 error, 2 bad usage, and (condctl,
// dimctl) 3 when no live server offers what was asked. Results go to out, diagnostics to err.
#pragma once

#include <iosfwd>

namespace conddb {
//! Administers a conditions database: create, ls, store, show.
int run(int argc, char** argv, std::ostream& out, std::ostream& err);
}  // namespace conddb

namespace condctl {
//! The conditions server seen from the network: list, watch, run-number, update, history, show.
int run(int argc, char** argv, std::ostream& out, std::ostream& err);
}  // namespace condctl

namespace dimctl {
//! Any server on the network: servers, get, watch, send.
int run(int argc, char** argv, std::ostream& out, std::ostream& err);
}  // namespace dimctl
