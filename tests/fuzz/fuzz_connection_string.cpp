// libFuzzer target: parsing a connection string either succeeds or raises
// InvalidConnectionString; nothing else escapes and nothing reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ConnectionString.h"
#include "cool/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const auto cs = cool::detail::ConnectionString::parse(text);
    for (const char* key : {"schema", "dbname"}) {
      try {
        (void)cs.required(key);
      } catch (const cool::InvalidConnectionString&) {
      }
    }
  } catch (const cool::InvalidConnectionString&) {
  }
  return 0;
}
