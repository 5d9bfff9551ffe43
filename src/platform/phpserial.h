// Reader of PHP-serialised values (the format of PHP's serialize()): N; b:;
// i:; d:; s:len:"bytes"; a:n:{key value ...} and O:len:"class":n:{...}.
// References (r:, R:) read as null; custom-serialised objects (C:) as objects
// of their class without members. No input, however broken or deeply nested,
// crashes it: nesting is bounded (64 levels) and a malformed value stops the
// reading, keeping what was read before it. Safe from many threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform {

struct PhpValue {
  enum class Kind { Null, Bool, Int, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  double f = 0;
  std::string s;           // String bytes; class name for Object
  std::vector<std::pair<PhpValue, PhpValue>> items;  // Array and Object members, in order

  // User-provided so that clang does not need the member type complete inside the class.
  PhpValue() {}

  bool IsNull() const { return kind == Kind::Null; }
  // The text form of a scalar: an integer in decimal, a string unchanged,
  // a bool "true"/"false", a float in its shortest form ("0.5", "1e+06",
  // "+Inf", "NaN"), null, arrays and objects "".
  std::string Text() const;
  // The last member whose key's text form equals key (PHP keeps the last of
  // repeated keys); nullptr when absent or not an array/object.
  const PhpValue* Find(std::string_view key) const;
};

// Decodes text; on a malformed value a kInvalid error is returned and out holds what was read before the fault.
Error PhpUnserialize(std::string_view text, PhpValue& out);

}  // namespace platform
