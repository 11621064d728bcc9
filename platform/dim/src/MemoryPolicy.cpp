// The server's memory policy.
#include "MemoryPolicy.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace dim::detail {
namespace {

constexpr std::size_t kAnsweredValue = 1 << 20;
constexpr std::size_t kLargePayload = 1 << 20;

}  // namespace

// The bound is inclusive: 1048576 bytes still give 1, 1048577 give 0.
int startQos(std::size_t valueSize) {
  return valueSize <= kAnsweredValue ? 1 : 0;
}

void afterHandled(std::size_t payloadSize) {
#if defined(__GLIBC__)
  // Trimming walks the whole heap, so payloads below the bound skip that cost.
  if (payloadSize >= kLargePayload) malloc_trim(0);
#else
  (void)payloadSize;
#endif
}

}  // namespace dim::detail
