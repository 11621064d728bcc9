// The SQLite backend: sqlite://;schema=<file>;dbname=<NAME> (keys in any order). One file may
// hold several named conditions databases.
#pragma once

#include "../Backend.h"

namespace cool::detail {

extern const BackendKind sqliteBackend;

}  // namespace cool::detail
