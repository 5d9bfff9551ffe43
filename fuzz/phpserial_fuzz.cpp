// Feeds arbitrary text to the PHP-serialised reader (publisher comments are
// edited by people) and walks whatever it read, as the readers of it do.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/phpserial.h"

namespace {

void walk(const platform::PhpValue& v) {
  (void)v.Text();
  (void)v.Find("0");
  for (const auto& [key, value] : v.items) {
    (void)v.Find(key.Text());
    walk(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::PhpValue v;
  (void)platform::PhpUnserialize(std::string_view(reinterpret_cast<const char*>(data), size), v);
  walk(v);
  return 0;
}
