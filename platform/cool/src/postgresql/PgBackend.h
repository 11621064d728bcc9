// The PostgreSQL backend: postgresql://HOST[:PORT];schema=SCHEMA;dbname=NAME[;user=USER] (keys
// in any order). One PostgreSQL schema may hold several named conditions databases.
#pragma once

#include "../Backend.h"

namespace cool::detail {

extern const BackendKind postgresqlBackend;

}  // namespace cool::detail
