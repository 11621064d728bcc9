// One live server per name: the fixed client ids of a server's links would take another live
// server's links over. Finds a live holder of a name (a record left by a dead process on this
// host does not count), refuses to start under it, waits for it on standby, and ends this
// process when another server took its name over.
#pragma once

#include <optional>
#include <string>

#include "dim/Client.h"
#include "dim/Settings.h"

namespace dim::detail {

//! True for a presence record of another process, unless that process is known to be dead on
//! this host.
bool liveOther(const ServerInfo& s);
//! Throws NameHeld when a live server holds name (as probe, on the broker of settings, sees the
//! records); the message asks for DIM_STANDBY=1 only when settings do not have it.
void refuseLiveNamesake(Client& probe, const std::string& name, const Settings& settings);
//! With settings.standby, waits while a live server holds name (see DimServer::waitForName).
void waitForName(const std::string& name, const Settings& settings);
//! After one of this server's links was lost: when another live server now holds name (the
//! broker closes a connection taken over by the same client id without saying so), says so
//! and ends the process with status 1. Returns otherwise, and when the broker is away.
void endIfTakenOver(const Settings& settings, const std::string& name);

}  // namespace dim::detail
