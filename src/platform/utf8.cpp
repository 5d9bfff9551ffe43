// The one UTF-8 decoding step that the document writers share.
#include "platform/utf8.h"

namespace platform {

// The caller must pass i < s.size(), as s[i] is read unchecked. When the result is 0, cp may hold
// a partial value.
size_t Utf8Length(std::string_view s, size_t i, unsigned& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // min rejects overlong forms: the bytes C0 80 decode to 0, below the 0x80 that a two-byte
  // sequence needs.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

}  // namespace platform
