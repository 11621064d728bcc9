// The backends of this build, by connection-string scheme.
#include "Backend.h"
#include "sqlite/SqliteBackend.h"

namespace cool::detail {

const std::vector<BackendKind>& backendKinds() {
  static const std::vector<BackendKind> kinds{sqliteBackend};
  return kinds;
}

}  // namespace cool::detail
