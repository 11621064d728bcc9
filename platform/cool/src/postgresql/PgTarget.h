// The PostgreSQL backend's connection strings: postgresql://HOST[:PORT][,HOST2[:PORT2]...];
// schema=SCHEMA;dbname=NAME[;user=USER] turned into where to connect and the session's settings.
// Messages never echo the host or a value: a password could hide there.
#pragma once

#include "../ConnectionString.h"
#include "Pg.h"
#include "cool/Settings.h"

namespace cool::detail::pg {

//! Where cs connects; throws InvalidConnectionString for a key postgresql does not take, a
//! password anywhere, a malformed host or port, or a schema name PostgreSQL would cut short.
Target parseTarget(const ConnectionString& cs);

//! The session settings of cs (its schema) under the layer's settings.
SessionSettings sessionSettings(const ConnectionString& cs, const Settings& settings,
                                bool readOnly);

}  // namespace cool::detail::pg
