/*
 * Converts between a command's bytes and its interval start, folder and text. Decoding checks that
 * the fixed part is present before reading it, and encoding refuses a folder or text that decoding
 * would cut short at a NUL. Both throw WireError.
 */
#include "conditions/CommandPayload.h"

#include <cstring>

#include "intcodec/Int32.h"

namespace cond {

CommandPayload decodeCommandPayload(const char* data, std::size_t size) {
  if (size < kTextOffset) {
    throw WireError("the payload has " + std::to_string(size) + " bytes, fewer than the " +
                    std::to_string(kTextOffset) + " of its interval start and folder fields");
  }
  const void* folderEnd = std::memchr(data + kFolderOffset, '\0', kFolderField);
  if (folderEnd == nullptr) {
    throw WireError("the folder field holds no NUL in its " + std::to_string(kFolderField) +
                    " bytes");
  }
  CommandPayload p;
  p.intervalStart = intcodec::getInt32(data);
  p.folder.assign(data + kFolderOffset, static_cast<const char*>(folderEnd));
  const char* text = data + kTextOffset;
  // The NUL after the text is optional here: without one the text runs to the end of the data.
  // Bytes after the first NUL are ignored.
  const void* textEnd = std::memchr(text, '\0', size - kTextOffset);
  p.text.assign(text, textEnd != nullptr ? static_cast<const char*>(textEnd) : data + size);
  return p;
}

std::string encodeCommandPayload(const CommandPayload& p) {
  if (p.folder.size() >= kFolderField) {
    throw WireError("the folder path has " + std::to_string(p.folder.size()) + " bytes; at most " +
                    std::to_string(kFolderField - 1) + " fit");
  }
  if (p.folder.find('\0') != std::string::npos) throw WireError("the folder path holds a NUL byte");
  if (p.text.find('\0') != std::string::npos) {
    throw WireError("the text holds a NUL byte; the server would cut it there");
  }
  // The zero fill ends the folder with its NUL, which is why a path as long as the whole field is
  // refused above.
  std::string bytes(kTextOffset, '\0');
  intcodec::putInt32(bytes.data(), p.intervalStart);
  std::memcpy(bytes.data() + kFolderOffset, p.folder.data(), p.folder.size());
  bytes += p.text;
  bytes += '\0';
  return bytes;
}

}  // namespace cond
