// Feeds arbitrary text to the settings-file reader.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Neither the pairs nor the reader's result is checked, so a run fails only when the parse
  // itself crashes or hangs.
  std::vector<std::pair<std::string, std::string>> out;
  (void)platform::ParseDotenv(std::string_view(reinterpret_cast<const char*>(data), size), out);
  return 0;
}
