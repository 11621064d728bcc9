// The integer services' bytes: the wire's integer codec (platform/intcodec) under the names
// this layer's sources and clients use.
#pragma once

#include "intcodec/Int32.h"

namespace dim {

using intcodec::getInt32;
using intcodec::int32Bytes;
using intcodec::putInt32;

}  // namespace dim
