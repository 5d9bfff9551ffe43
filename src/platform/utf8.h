// UTF-8 as the documents this server writes need it: text from the database,
// the cache or a peer may hold any bytes, and each writer decides what to
// make of those that begin no character.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// The length of the valid UTF-8 sequence at s[i], with its code point in cp;
// 0 when the bytes there begin no character (a sequence cut short, an
// overlong form, a surrogate, a code point past U+10FFFF).
size_t Utf8Length(std::string_view s, size_t i, unsigned& cp);

}  // namespace platform
