// A service's value as a client holds it: bytes shared between copies, their buffer reused for
// the client's next value (ValueStore.h).
#include <utility>

#include "ValueStore.h"
#include "dim/Client.h"
#include "dim/Coding.h"
#include "dim/Exception.h"

namespace dim {

void Value::Store::assign(Value& v, std::string_view bytes, std::string format, std::string server,
                          const std::shared_ptr<Spare>& spare) {
  v.format = std::move(format);
  v.server = std::move(server);
  v.bytes_.reset();  // back to the spare, unless a copy of it lives on
  if (bytes.empty()) return;
  std::unique_ptr<std::string> buffer;
  {
    detail::MutexLock lock(spare->mutex);
    buffer = std::move(spare->buffer);
  }
  // One much larger than needed is let go, not kept for ever.
  if (!buffer || buffer->capacity() / 2 > bytes.size()) buffer = std::make_unique<std::string>();
  buffer->assign(bytes);
  v.bytes_ = std::shared_ptr<std::string>(buffer.release(), [spare](std::string* done) {
    std::unique_ptr<std::string> owned(done);
    detail::MutexLock lock(spare->mutex);
    if (!spare->buffer || spare->buffer->capacity() < owned->capacity()) {
      spare->buffer.swap(owned);
    }
  });
}

Value::Value(std::string bytes, std::string format, std::string server)
    : format(std::move(format)),
      server(std::move(server)),
      bytes_(bytes.empty() ? nullptr : std::make_shared<std::string>(std::move(bytes))) {}

const std::string& Value::bytes() const {
  static const std::string kEmpty;
  return bytes_ ? *bytes_ : kEmpty;
}

std::int32_t intValue(const Value& value) {
  const std::string& bytes = value.bytes();
  if (bytes.size() != 4) {
    throw Error("an integer value has 4 bytes, not " + std::to_string(bytes.size()));
  }
  return getInt32(bytes.data());
}

}  // namespace dim
