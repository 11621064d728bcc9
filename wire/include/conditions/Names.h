// The names the conditions server is known by on the network, shared by the server and the
// clients that read or command it.
#pragma once

namespace cond {

inline constexpr char kServerName[] = "COND_DB_INTERFACE";
inline constexpr char kFoldersServiceName[] = "FOLDERS_SERVICE";
inline constexpr char kConditionsServiceName[] = "CONDITIONS_SERVICE";
inline constexpr char kRunNumberServiceName[] = "RUN_NB_SERVICE";
inline constexpr char kCommandName[] = "COND_DB_COMMAND";
//! The command's advertised format: the byte layout is in CommandPayload.h.
inline constexpr char kCommandFormat[] = "C:512;C";

}  // namespace cond
