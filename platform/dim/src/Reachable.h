// A broker's TCP port tried with a bound: libmosquitto's own connect blocks without one (the
// minutes of TCP's retries behind a cut link), so it runs only after this has answered.
#pragma once

#include "dim/Settings.h"

namespace dim::detail {

//! Returns once a TCP connection to the broker of s (any of its host's addresses) opened
//! within s.connectTimeout, and closed it again; throws BrokerError saying why not otherwise.
void checkReachable(const Settings& s);

}  // namespace dim::detail
