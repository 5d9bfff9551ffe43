// Feeds arbitrary bodies to the content sniffer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)platform::DetectContentType(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
