// How a client fills a value's buffer and keeps it for the next one. A value's buffer, once no
// copy of it is left, is kept for the client's next value: a reader of a list of megabytes then
// writes the same pages at every update instead of faulting in (and zeroing) new ones. A buffer
// is handed back by its last owner under the lock, so that the writer of the next value comes
// after every read of the last. Any thread may call assign; one spare serves one client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Mutex.h"
#include "dim/Client.h"

namespace dim {

class Value::Store {
 public:
  struct Spare {
    detail::Mutex mutex;
    std::unique_ptr<std::string> buffer GUARDED_BY(mutex);
  };

  //! Makes v the value of bytes, format and server, written into spare's buffer when one is
  //! there; v's buffer goes back to spare once no copy of it is left.
  static void assign(Value& v, std::string_view bytes, std::string format, std::string server,
                     const std::shared_ptr<Spare>& spare);
};

}  // namespace dim
