// The annotated lock types of platform/locks, by the names this layer uses.
#pragma once

#include "locks/Mutex.h"

namespace dim::detail {

using locks::CondVar;
using locks::Mutex;
using locks::MutexLock;

}  // namespace dim::detail
