// The backends of this build, by connection-string scheme.
#include "Backend.h"
#include "cool/Exception.h"
#include "postgresql/PgBackend.h"
#include "sqlite/SqliteBackend.h"

namespace cool::detail {

const std::vector<BackendKind>& backendKinds() {
  static const std::vector<BackendKind> kinds{sqliteBackend, postgresqlBackend};
  return kinds;
}

const BackendKind& backendKind(const ConnectionString& cs) {
  std::string supported;
  for (const auto& k : backendKinds()) {
    if (cs.backend == k.scheme) return k;
    supported += std::string(supported.empty() ? "" : ", ") + k.example;
  }
  // Only a plain name is echoed: a mangled string may carry a password before its "://".
  const bool plain =
      cs.backend.size() <= 32 &&
      cs.backend.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
  throw InvalidConnectionString("invalid connection string: " +
                                (plain
                                     ? "unknown backend '" + cs.backend + "'"
                                     : std::string("the text before '://' is not a backend name")) +
                                " (supported: " + supported + ")");
}

}  // namespace cool::detail
