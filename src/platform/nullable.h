// Nullable column values. Valid is false when the column was NULL; the value
// is then the zero value of its kind.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct NullString {
  std::string String;
  bool Valid = false;
  bool operator==(const NullString&) const = default;
};

struct NullInt64 {
  int64_t Int64 = 0;
  bool Valid = false;
  bool operator==(const NullInt64&) const = default;
};

struct NullFloat64 {
  double Float64 = 0;
  bool Valid = false;
  bool operator==(const NullFloat64&) const = default;
};

}  // namespace platform
