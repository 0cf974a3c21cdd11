// A hand-over's verdict file, as the waiting process reads it: any bytes are
// either no verdict or one that writes back to the same text, with a detail
// of one printable line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/tabulo/FileHandover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto verdict = tabulo_host::HandoverVerdict::decode(text);
  if (!verdict) return 0;
  for (char c : verdict->detail) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  }
  const auto again = tabulo_host::HandoverVerdict::decode(verdict->encode());
  if (!again || again->outcome != verdict->outcome || again->detail != verdict->detail) std::abort();
  return 0;
}
