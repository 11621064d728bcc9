// libFuzzer target: decoding a received command payload must never read past its bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "conditions/CommandPayload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that AddressSanitizer catches a read of one byte too many.
  auto bytes = std::make_unique<char[]>(size);
  if (size > 0) std::memcpy(bytes.get(), data, size);
  try {
    const cond::CommandPayload p = cond::decodeCommandPayload(bytes.get(), size);
    if (p.folder.size() >= cond::kFolderField || p.folder.find('\0') != std::string::npos)
      __builtin_trap();
    if (p.text.size() > size - cond::kTextOffset || p.text.find('\0') != std::string::npos)
      __builtin_trap();
    (void)p.startKey();
  } catch (const cond::WireError& e) {
    if (*e.what() == '\0') __builtin_trap();
  }
  return 0;
}
