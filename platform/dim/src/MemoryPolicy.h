// How the server keeps its memory near the size of its values: the lists of a snapshot are tens
// of megabytes, and every copy of them that libmosquitto or the heap holds counts.
#pragma once

#include <cstddef>

namespace dim::detail {

//! The QoS a value goes out with during a start: answered (QoS 1, the broker's reason code
//! checked) up to 1 MiB; larger ones (the lists) at QoS 0, since libmosquitto keeps a copy of
//! a QoS 1 message until its answer, beside the packet it writes, which would hold the lists
//! twice more. After the start every value goes at QoS 0.
int startQos(std::size_t valueSize);
//! After a command handler returned: a payload of 1 MiB or more was freed, and is given back
//! to the system (the heap would keep it otherwise).
void afterHandled(std::size_t payloadSize);

}  // namespace dim::detail
