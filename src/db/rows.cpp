// Row cursors and the conversion of column texts into scan destinations. The
// error texts follow the wording of the usual SQL layer so that a log line
// tells which column of which kind failed.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "db/db.h"

#include <mysql.h>

namespace db {

namespace {

// One value as conversion sees it, whether a Cell or a slot of a result.
struct Value {
  bool null;
  bool binary;
  bool isUnsigned;
  uint64_t bits;
  std::string_view text;  // when not binary
};

Value valueOf(const Cell& cell) { return Value{cell.null, cell.binary, cell.isUnsigned, cell.bits, cell.text}; }

std::string binaryText(uint64_t bits, bool isUnsigned) {
  char buf[24];
  const auto end = isUnsigned ? std::to_chars(buf, buf + sizeof buf, bits).ptr
                              : std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(bits)).ptr;
  return std::string(buf, end);
}

platform::Error nullInto(const char* kind) {
  return platform::Error(std::string("converting NULL to ") + kind + " is unsupported");
}

platform::Error badText(std::string_view text, const char* kind, const char* why) {
  return platform::Error("converting \"" + std::string(text) + "\" to a " + kind + ": " + why);
}

// Decimal with an optional sign, over the whole text; range checked for T.
template <class T>
platform::Error parseInt(std::string_view text, const char* kind, T& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return badText(text, kind, "invalid syntax");
  unsigned long long mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (end != s.data() + s.size()) return badText(text, kind, "invalid syntax");
  const auto maxPos = static_cast<unsigned long long>(std::numeric_limits<T>::max());
  if (ec == std::errc::result_out_of_range || (!neg && mag > maxPos) || (neg && mag > maxPos + 1))
    return badText(text, kind, "value out of range");
  out = neg ? static_cast<T>(0 - mag) : static_cast<T>(mag);
  return platform::Error();
}

platform::Error parseFloat(std::string_view text, double& out) {
  if (text.empty()) return badText(text, "float64", "invalid syntax");
  // strtod reads up to a NUL, which a stored text need not have after it.
  char small[64];
  std::string large;
  const char* p = small;
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
  } else {
    large.assign(text);
    p = large.c_str();
  }
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  if (end != p + text.size() || text[0] == ' ' || text[0] == '\t') return badText(text, "float64", "invalid syntax");
  out = v;
  return platform::Error();
}

platform::Error parseBool(std::string_view text, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (text == t) return out = true, platform::Error();
  for (const char* f : kFalse)
    if (text == f) return out = false, platform::Error();
  return badText(text, "bool", "invalid syntax");
}

// A binary integer into T, with the range check and error of the text form.
template <class T>
platform::Error intInto(const Value& v, const char* kind, T& out) {
  const auto max = static_cast<uint64_t>(std::numeric_limits<T>::max());
  const auto value = static_cast<int64_t>(v.bits);
  const bool fits = v.isUnsigned ? v.bits <= max
                                 : value >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                       value <= static_cast<int64_t>(max);
  if (!fits) return badText(binaryText(v.bits, v.isUnsigned), kind, "value out of range");
  out = v.isUnsigned ? static_cast<T>(v.bits) : static_cast<T>(value);
  return platform::Error();
}

platform::Error convert(const Value& value, const ScanDest& dest) {
  struct Visitor {
    const Value& v;
    mutable std::string converted;  // the text of a binary value, once asked for
    // The value's text without a copy; a binary value's is made here.
    std::string_view text() const { return v.binary ? std::string_view(converted = binaryText(v.bits, v.isUnsigned)) : v.text; }
    platform::Error operator()(std::monostate) const { return platform::Error(); }
    platform::Error operator()(int64_t* p) const {
      if (v.null) return nullInto("int64");
      if (v.binary) return intInto(v, "int64", *p);
      return parseInt(v.text, "int64", *p);
    }
    platform::Error operator()(int* p) const {
      if (v.null) return nullInto("int");
      if (v.binary) return intInto(v, "int", *p);
      return parseInt(v.text, "int", *p);
    }
    platform::Error operator()(double* p) const {
      if (v.null) return nullInto("float64");
      return parseFloat(text(), *p);
    }
    platform::Error operator()(std::string* p) const {
      if (v.null) return nullInto("string");
      p->assign(text());
      return platform::Error();
    }
    platform::Error operator()(bool* p) const {
      if (v.null) return nullInto("bool");
      return parseBool(text(), *p);
    }
    platform::Error operator()(platform::NullString* p) const {
      *p = v.null ? platform::NullString{} : platform::NullString{std::string(text()), true};
      return platform::Error();
    }
    platform::Error operator()(platform::NullInt64* p) const {
      if (v.null) return *p = platform::NullInt64{}, platform::Error();
      int64_t n = 0;
      if (platform::Error err = v.binary ? intInto(v, "int64", n) : parseInt(v.text, "int64", n)) return err;
      *p = platform::NullInt64{n, true};
      return platform::Error();
    }
    platform::Error operator()(platform::NullFloat64* p) const {
      if (v.null) return *p = platform::NullFloat64{}, platform::Error();
      double d = 0;
      if (platform::Error err = parseFloat(text(), d)) return err;
      *p = platform::NullFloat64{d, true};
      return platform::Error();
    }
  };
  return std::visit(Visitor{value, {}}, dest);
}

// The values of nearly every stored row, converted straight from the
// column's bytes: a zone's candidate rows are thousands of rows of some
// thirty columns, and the general path (the variant, the Value, an Error
// per column) cost more than the rest of the row's work. A text into a text,
// a plain decimal of up to 18 digits into an int64, a NULL into a nullable
// text. Returns false, with dest untouched, for anything else, which then
// takes convert() with its checks and errors: the result is the same.
// A column's bytes as the text's value: they never overlap it, so the copy
// needs none of assign's care for a source inside the string.
[[gnu::always_inline]] inline void setText(std::string& s, const char* text, unsigned long len) {
  s.clear();
  if (len != 0) s.append(text, len);
}

// Inlined into the loops over a row's columns, which a call per value would
// cost a good part of what converting it does.
[[gnu::always_inline]] inline bool quickInto(const char* text, unsigned long len, size_t kind, void* dest) {
  static_assert(std::is_same_v<std::variant_alternative_t<1, ScanDest>, int64_t*> &&
                std::is_same_v<std::variant_alternative_t<3, ScanDest>, double*> &&
                std::is_same_v<std::variant_alternative_t<4, ScanDest>, std::string*> &&
                std::is_same_v<std::variant_alternative_t<6, ScanDest>, platform::NullString*>);
  switch (kind) {
    case 0:  // monostate: the value is dropped
      return true;
    case 1: {  // int64_t
      if (!text || len == 0) return false;
      // Flags, caps and counts: most integer columns hold one digit.
      if (len == 1) {
        const unsigned digit = static_cast<unsigned char>(*text) - '0';
        if (digit > 9) return false;
        *static_cast<int64_t*>(dest) = digit;
        return true;
      }
      const char* p = text;
      const char* end = text + len;
      const bool neg = *p == '-';
      if (neg) ++p;
      // 18 digits cannot overflow an int64; longer ones are range checked there.
      if (p == end || end - p > 18) return false;
      int64_t v = 0;
      for (; p != end; ++p) {
        const unsigned digit = static_cast<unsigned char>(*p) - '0';
        if (digit > 9) return false;
        v = v * 10 + digit;
      }
      *static_cast<int64_t*>(dest) = neg ? -v : v;
      return true;
    }
    case 3: {  // double
      // A decimal of at most 15 digits is m / 10^k with both exact in a
      // double, and one division rounds that correctly: strtod's value.
      if (!text || len == 0 || len > 17) return false;
      const char* p = text;
      const char* end = text + len;
      const bool neg = *p == '-';
      if (neg) ++p;
      int64_t m = 0;
      int digits = 0, decimals = -1;
      for (; p != end; ++p) {
        if (*p == '.' && decimals < 0) {
          decimals = 0;
          continue;
        }
        const unsigned digit = static_cast<unsigned char>(*p) - '0';
        if (digit > 9) return false;
        m = m * 10 + digit;
        ++digits;
        if (decimals >= 0) ++decimals;
      }
      if (digits == 0 || digits > 15 || decimals == 0) return false;
      static constexpr double kTens[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
      const double v = static_cast<double>(m) / kTens[decimals < 0 ? 0 : decimals];
      *static_cast<double*>(dest) = neg ? -v : v;
      return true;
    }
    case 4:  // std::string
      if (!text) return false;
      setText(*static_cast<std::string*>(dest), text, len);
      return true;
    case 6: {  // NullString
      platform::NullString* s = static_cast<platform::NullString*>(dest);
      s->Valid = text != nullptr;
      setText(s->String, text, len);
      return true;
    }
    default:
      return false;
  }
}

// The destination of kind (an index of ScanDest) at p, and back.
template <size_t... I>
ScanDest destAt(size_t kind, void* p, std::index_sequence<I...>) {
  ScanDest dest;
  (
      [&] {
        if constexpr (I > 0) {
          if (kind == I) dest.emplace<I>(static_cast<std::variant_alternative_t<I, ScanDest>>(p));
        }
      }(),
      ...);
  return dest;
}
ScanDest destAt(size_t kind, void* p) { return destAt(kind, p, std::make_index_sequence<std::variant_size_v<ScanDest>>()); }

void* pointerOf(const ScanDest& dest) {
  return std::visit(
      [](auto p) -> void* {
        if constexpr (std::is_pointer_v<decltype(p)>) {
          return p;
        } else {
          return nullptr;
        }
      },
      dest);
}


// The decimals the server gives a real column that has no fixed count of them.
constexpr unsigned kNotFixedDecimals = 31;

// How the values of a column of the binary protocol lie in a row and read.
enum Form : uint8_t { kText = 0, kInt, kFloat, kDouble, kDate, kDateTime, kTime };

Form formOf(uint8_t type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
      return kInt;
    case MYSQL_TYPE_FLOAT:
      return kFloat;
    case MYSQL_TYPE_DOUBLE:
      return kDouble;
    case MYSQL_TYPE_DATE:
      return kDate;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return kDateTime;
    case MYSQL_TYPE_TIME:
      return kTime;
    default:  // decimals, texts, bits, enums and the rest come as their text
      return kText;
  }
}

// The fixed size of a value of an integer or real column; 0 for the others.
size_t fixedSize(uint8_t type) {
  switch (type) {
    case MYSQL_TYPE_TINY: return 1;
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_YEAR: return 2;
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_FLOAT: return 4;
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_DOUBLE: return 8;
    default: return 0;
  }
}

// An integer of size bytes, least significant first, widened to 64 bits
// with its sign unless it is unsigned.
// The protocol's order is the machine's (little-endian); each size is read
// in one load, which a copy of a variable size would not be.
template <class Signed, class Unsigned>
[[gnu::always_inline]] inline uint64_t load(const char* p, bool isUnsigned) {
  Unsigned v;
  std::memcpy(&v, p, sizeof v);
  return isUnsigned ? static_cast<uint64_t>(v) : static_cast<uint64_t>(static_cast<int64_t>(static_cast<Signed>(v)));
}
[[gnu::always_inline]] inline uint64_t intBits(const char* p, size_t size, bool isUnsigned) {
  switch (size) {
    case 1: return load<int8_t, uint8_t>(p, isUnsigned);
    case 2: return load<int16_t, uint16_t>(p, isUnsigned);
    case 4: return load<int32_t, uint32_t>(p, isUnsigned);
    default: return load<int64_t, uint64_t>(p, isUnsigned);
  }
}

// A real as the server's text protocol writes it when the column has no
// fixed decimals: the shortest digits that give the value back (a FLOAT's
// value to 6 digits), in plain notation from 1e-15 to below 1e15 (or with
// more digits than its integer part, to below 1e16), else as "1.5e-16".
std::string realText(double v, bool isFloat) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  const char* end;
  if (isFloat) {
    end = buf + std::snprintf(buf, sizeof buf, "%.5e", v);
  } else {
    end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  }
  const char* p = buf;
  const bool neg = *p == '-';
  if (neg) ++p;
  std::string digits;
  for (; p != end && *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  int exponent = 0;
  if (p != end) std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  std::string out = neg ? "-" : "";
  if ((point > -15 && point <= 15) || (point == 16 && n > 16)) {
    if (point <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-point), '0');
      out += digits;
    } else if (point >= n) {
      out += digits;
      out.append(static_cast<size_t>(point - n), '0');
    } else {
      out.append(digits, 0, static_cast<size_t>(point));
      out += '.';
      out.append(digits, static_cast<size_t>(point));
    }
  } else {
    out += digits[0];
    if (n > 1) out += "." + digits.substr(1);
    out += "e" + std::to_string(exponent);
  }
  return out;
}

// The text protocol's text of a binary value that is neither an integer nor
// a text: a real, a date, a time.
std::string binaryValueText(const Rows::BinaryColumn& c, const char* v, uint32_t size) {
  char buf[64];
  if (c.form == kFloat || c.form == kDouble) {
    double real;
    if (c.form == kFloat) {
      float f;
      std::memcpy(&f, v, sizeof f);
      real = f;
    } else {
      std::memcpy(&real, v, sizeof real);
    }
    // A column of fixed decimals is written with as many.
    if (c.decimals < kNotFixedDecimals) {
      const int len = std::snprintf(nullptr, 0, "%.*f", c.decimals, real);
      std::string text(static_cast<size_t>(len > 0 ? len : 0), '\0');
      std::snprintf(text.data(), text.size() + 1, "%.*f", c.decimals, real);
      return text;
    }
    return realText(real, c.form == kFloat);
  }
  const auto byte = [&](uint32_t at) -> unsigned { return at < size ? static_cast<unsigned char>(v[at]) : 0; };
  const auto word = [&](uint32_t at) { return byte(at) | byte(at + 1) << 8; };
  const auto dword = [&](uint32_t at) { return word(at) | static_cast<unsigned>(word(at + 2)) << 16; };
  std::string out;
  unsigned micro;
  if (c.form == kTime) {
    // sign, days, hours, minutes, seconds, microseconds
    const unsigned long hours = static_cast<unsigned long>(dword(1)) * 24 + byte(5);
    std::snprintf(buf, sizeof buf, "%s%02lu:%02u:%02u", byte(0) ? "-" : "", hours, byte(6), byte(7));
    out = buf;
    micro = dword(8);
  } else {
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", word(0), byte(2), byte(3));
    out = buf;
    if (c.form == kDate) return out;
    std::snprintf(buf, sizeof buf, " %02u:%02u:%02u", byte(4), byte(5), byte(6));
    out += buf;
    micro = dword(7);
  }
  // Fractions of a second to the column's decimals; of an expression whose
  // decimals are not known, all six when there are any.
  unsigned decimals = c.decimals;
  if (decimals > 6) decimals = micro != 0 ? 6 : 0;
  if (decimals > 0) {
    std::snprintf(buf, sizeof buf, ".%06u", micro % 1000000);
    out.append(buf, decimals + 1);
  }
  return out;
}

// An integer with ZEROFILL as the text protocol writes it: padded with
// zeros to the column's display length.
std::string zeroFilled(uint64_t bits, bool isUnsigned, uint32_t length) {
  std::string text = binaryText(bits, isUnsigned);
  if (text.size() < length && length <= 64) text.insert(0, length - text.size(), '0');
  return text;
}

// Reads a length-encoded size at p, before end; false past end or for a
// first byte that no size has.
bool lengthAt(const unsigned char*& p, const unsigned char* end, uint64_t& size) {
  if (p >= end) return false;
  const unsigned first = *p++;
  size_t bytes = 0;
  if (first < 251) {
    size = first;
    return true;
  }
  if (first == 0xfc) bytes = 2;
  else if (first == 0xfd) bytes = 3;
  else if (first == 0xfe) bytes = 8;
  else return false;
  if (static_cast<size_t>(end - p) < bytes) return false;
  size = 0;
  std::memcpy(&size, p, bytes);
  p += bytes;
  return true;
}

}  // namespace

std::string Cell::Text() const {
  if (!binary) return text;
  return binaryText(bits, isUnsigned);
}

platform::Error ConvertCell(const Cell& cell, const ScanDest& dest) { return convert(valueOf(cell), dest); }

Rows::Rows(std::vector<std::string> columns, std::shared_ptr<void> stored)
    : columns_(std::move(columns)), stored_(std::move(stored)) {
  MYSQL_RES* res = static_cast<MYSQL_RES*>(stored_.get());
  at_ = mysql_row_tell(res);
  fields_ = mysql_num_fields(res);
  count_ = static_cast<size_t>(mysql_num_rows(res));
}

Rows::Rows(std::vector<std::string> columns, std::vector<BinaryColumn> types, std::shared_ptr<const BinaryRows> rows,
           size_t count)
    : columns_(std::move(columns)), types_(std::move(types)), binary_(std::move(rows)) {
  for (BinaryColumn& c : types_) {
    c.form = formOf(c.type);
    c.size = static_cast<uint8_t>(fixedSize(c.type));
  }
  at_ = binary_->blocks.empty() ? nullptr : binary_->blocks.front().get();
  fields_ = types_.size();
  count_ = count;
  values_.resize(fields_);
}

size_t Rows::Count() const { return stored_ || binary_ ? count_ : cells_.size(); }

bool Rows::locateValues(const char* row, uint32_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(row);
  const unsigned char* const end = p + size;
  // A packet's mark, then a bit a column for NULL, from the third bit on.
  const size_t bitmap = (fields_ + 9) / 8;
  if (size < 1 + bitmap || *p != 0) return false;
  const unsigned char* const nulls = p + 1;
  p += 1 + bitmap;
  for (size_t i = 0; i < fields_; ++i) {
    ValueAt& at = values_[i];
    if (nulls[(i + 2) / 8] & (1u << ((i + 2) % 8))) {
      at.size = ValueAt::kNullValue;
      continue;
    }
    const BinaryColumn& c = types_[i];
    uint64_t n = c.size;
    if (n == 0) {
      // A date or a time has its size in one byte, the rest as texts have.
      if (c.form == kDate || c.form == kDateTime || c.form == kTime) {
        if (p >= end) return false;
        n = *p++;
      } else if (!lengthAt(p, end, n)) {
        return false;
      }
    }
    if (n > static_cast<uint64_t>(end - p)) return false;
    at.offset = static_cast<uint32_t>(p - reinterpret_cast<const unsigned char*>(row));
    at.size = static_cast<uint32_t>(n);
    p += n;
  }
  return true;
}

bool Rows::Next() {
  const size_t rows = Count();
  if (next_ >= rows) {
    next_ = rows + 1;  // past the end: no current row
    return false;
  }
  if (stored_) {
    // The stored rows are a list, walked here without the library's cursor,
    // which copies share.
    const MYSQL_ROWS* stored = static_cast<const MYSQL_ROWS*>(at_);
    row_ = stored->data;
    at_ = stored->next;
  } else if (binary_) {
    const char* at = static_cast<const char*>(at_);
    uint32_t size;
    std::memcpy(&size, at, sizeof size);
    if (size == BinaryRows::kBlockEnd) {
      at = binary_->blocks[++block_].get();
      std::memcpy(&size, at, sizeof size);
    }
    binaryRow_ = at + sizeof size;
    at_ = binaryRow_ + size;
    // A row the server could not have sent reads as NULLs throughout, which
    // a scan reports, rather than as values from past its end.
    if (!locateValues(binaryRow_, size))
      for (ValueAt& v : values_) v.size = ValueAt::kNullValue;
  }
  ++next_;
  return true;
}

platform::Result<std::vector<std::string>> Rows::Columns() const { return columns_; }

[[gnu::always_inline]] inline std::string_view Rows::storedText(size_t i) const {
  // A stored value is followed by its NUL and then by the next value that is
  // not NULL (or the row's end mark): its length, without asking the
  // library, which would work it out for every column of the row.
  const char* text = row_[i];
  if (!text) return {};
  size_t next = i + 1;
  while (!row_[next]) ++next;
  return std::string_view(text, static_cast<size_t>(row_[next] - text - 1));
}

[[gnu::always_inline]] inline bool Rows::quickColumn(size_t i, size_t kind, void* dest) const {
  if (stored_) {
    const std::string_view text = storedText(i);
    return quickInto(text.data(), text.size(), kind, dest);
  }
  if (!binary_) return false;
  const ValueAt at = values_[i];
  if (at.size == ValueAt::kNullValue) return quickInto(nullptr, 0, kind, dest);
  const char* const v = binaryRow_ + at.offset;
  const BinaryColumn& c = types_[i];
  switch (c.form) {
    case kText:
      return quickInto(v, at.size, kind, dest);
    case kInt: {
      if (c.flags & ZEROFILL_FLAG) return false;
      const bool isUnsigned = c.flags & UNSIGNED_FLAG;
      const uint64_t bits = intBits(v, at.size, isUnsigned);
      switch (kind) {
        case 0:
          return true;
        case 1:  // int64_t
          if (isUnsigned && bits > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
          *static_cast<int64_t*>(dest) = static_cast<int64_t>(bits);
          return true;
        case 3:  // double: as the text of the integer would parse
          *static_cast<double*>(dest) = isUnsigned ? static_cast<double>(bits) : static_cast<double>(static_cast<int64_t>(bits));
          return true;
        case 4:
        case 6: {  // std::string, NullString
          char text[24];
          const char* end = isUnsigned ? std::to_chars(text, text + sizeof text, bits).ptr
                                       : std::to_chars(text, text + sizeof text, static_cast<int64_t>(bits)).ptr;
          return quickInto(text, static_cast<unsigned long>(end - text), kind, dest);
        }
        default:
          return false;
      }
    }
    case kDouble:
      // The text of a real with no fixed decimals gives its value back.
      if (kind != 3 || c.decimals < kNotFixedDecimals) return false;
      std::memcpy(dest, v, sizeof(double));
      return true;
    default:  // a real of another kind, a date or a time: its text is made only when it is kept
      return kind == 0;
  }
}

platform::Error Rows::convertColumn(size_t i, size_t kind, void* dest) const {
  std::string made;  // the text of a binary value, when it has to be made
  const auto binaryValue = [&]() -> Value {
    const ValueAt at = values_[i];
    if (at.size == ValueAt::kNullValue) return Value{true, false, false, 0, {}};
    const char* const v = binaryRow_ + at.offset;
    const BinaryColumn& c = types_[i];
    const bool isUnsigned = c.flags & UNSIGNED_FLAG;
    if (c.form == kText) return Value{false, false, false, 0, std::string_view(v, at.size)};
    if (c.form == kInt) {
      const uint64_t bits = intBits(v, at.size, isUnsigned);
      if (!(c.flags & ZEROFILL_FLAG)) return Value{false, true, isUnsigned, bits, {}};
      made = zeroFilled(bits, isUnsigned, c.length);
    } else {
      made = binaryValueText(c, v, at.size);
    }
    return Value{false, false, false, 0, made};
  };
  const Value v = stored_   ? Value{row_[i] == nullptr, false, false, 0, storedText(i)}
                  : binary_ ? binaryValue()
                            : valueOf(cells_[next_ - 1][i]);
  if (platform::Error err = convert(v, destAt(kind, dest)))
    return platform::Error("sql: Scan error on column index " + std::to_string(i) + ", name \"" + columns_[i] +
                           "\": " + err.Text());
  return platform::Error();
}

size_t Rows::width() const { return stored_ || binary_ ? fields_ : cells_[next_ - 1].size(); }

platform::Error Rows::checkRow() const {
  if (next_ == 0 || next_ > Count()) return platform::Error("sql: Scan called without calling Next");
  return platform::Error();
}

platform::Error Rows::checkScan(size_t dests) const {
  if (platform::Error err = checkRow()) return err;
  if (dests != width())
    return platform::Error("sql: expected " + std::to_string(width()) + " destination arguments in Scan, not " +
                           std::to_string(dests));
  return platform::Error();
}

platform::Error Rows::Scan(const std::vector<ScanDest>& dests) const {
  return Scan(std::span<const ScanDest>(dests));
}

platform::Error Rows::Scan(std::span<const ScanDest> dests) const {
  if (platform::Error err = checkScan(dests.size())) return err;
  for (size_t i = 0; i < dests.size(); ++i) {
    const size_t kind = dests[i].index();
    void* const dest = pointerOf(dests[i]);
    if (quickColumn(i, kind, dest)) continue;
    if (platform::Error err = convertColumn(i, kind, dest)) return err;
  }
  return platform::Error();
}

platform::Error Rows::ScanRecord(void* record, std::span<const FieldSlot> slots) const {
  if (platform::Error err = checkScan(slots.size())) return err;
  char* const base = static_cast<char*>(record);
  for (size_t i = 0; i < slots.size(); ++i) {
    void* const dest = base + slots[i].offset;
    if (quickColumn(i, slots[i].kind, dest)) continue;
    if (platform::Error err = convertColumn(i, slots[i].kind, dest)) return err;
  }
  return platform::Error();
}

platform::Error Rows::ScanColumn(size_t column, const ScanDest& dest) const {
  if (platform::Error err = checkRow()) return err;
  if (column >= width())
    return platform::Error("sql: column index " + std::to_string(column) + " of a row of " + std::to_string(width()));
  if (quickColumn(column, dest.index(), pointerOf(dest))) return platform::Error();
  return convertColumn(column, dest.index(), pointerOf(dest));
}

void Rows::Close() {
  cells_.clear();
  cells_.shrink_to_fit();
  stored_.reset();
  binary_.reset();
  block_ = 0;
  types_.clear();
  values_.clear();
  binaryRow_ = nullptr;
  at_ = nullptr;
  row_ = nullptr;
  fields_ = count_ = next_ = 0;
}

platform::Error Row::Scan(const std::vector<ScanDest>& dests) {
  return ScanWith([&](const Rows& row) { return row.Scan(dests); });
}

}  // namespace db
