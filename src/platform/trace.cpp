// The trace printer's out-of-line parts: reals, cut texts and JSON values.
#include "platform/trace.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace platform {

// Turns reals, over-long texts and JSON values into trace text. WriteTraceFloat writes into room
// its caller provides, and AppendTraceFloat puts the result on a string. AppendTraceJson walks a
// value recursively and hands its numbers and texts to the same writers that record fields use, so
// both read alike. No state is kept between calls.
char* WriteTraceFloat(char* p, double v) {
  if (std::isnan(v)) return std::copy_n("NaN", 3, p);
  if (std::isinf(v)) return v > 0 ? std::copy_n("+Inf", 4, p) : std::copy_n("-Inf", 4, p);
  // Both zeros equal 0, and the integer path below would lose the sign of -0.
  if (v == 0) return std::signbit(v) ? std::copy_n("-0", 2, p) : std::copy_n("0", 1, p);
  // Whole numbers of fewer than seven digits (weights, shares of 0 or 1)
  // print as the integer they are; the general form below costs two
  // conversions.
  if (v > -1e6 && v < 1e6 && v == static_cast<double>(static_cast<int64_t>(v)))
    return std::to_chars(p, p + kTraceFloatRoom, static_cast<int64_t>(v)).ptr;
  // The shortest scientific form is written first to learn the exponent: 0.5 gives "5e-01", so exp
  // is -1 and the fixed form "0.5" overwrites it, while 1234567.5 keeps "1.2345675e+06".
  auto sci = std::to_chars(p, p + kTraceFloatRoom, v, std::chars_format::scientific);
  std::string_view s(p, static_cast<size_t>(sci.ptr - p));
  const size_t e = s.find('e');
  int exp = 0;
  // The exponent's sign is '+' or '-'; from_chars takes only the latter.
  const size_t digits = s[e + 1] == '+' ? e + 2 : e + 1;
  std::from_chars(s.data() + digits, s.data() + s.size(), exp);
  if (exp < -4 || exp >= 6) return sci.ptr;
  return std::to_chars(p, p + kTraceFloatRoom, v, std::chars_format::fixed).ptr;
}

void AppendTraceFloat(std::string& out, double v) {
  char buf[kTraceFloatRoom];
  out.append(buf, static_cast<size_t>(WriteTraceFloat(buf, v) - buf));
}

void AppendCutText(std::string& out, std::string_view text) {
  const size_t start = out.size();
  // Grows to an upper bound, then shrinks to what was written: 65546 bytes become the first 65536
  // and "...[10 bytes]".
  out.resize(start + tracedetail::textRoom(text));
  out.resize(static_cast<size_t>(tracedetail::writeText(out.data() + start, text) - out.data()));
}

// Nesting recurses: {"a":[1,null]} prints as "map[a:[1 <nil>]]".
void AppendTraceJson(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "<nil>"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: AppendTraceInt(out, v.get<int64_t>()); return;
    case Json::value_t::number_unsigned: AppendTraceInt(out, v.get<uint64_t>()); return;
    case Json::value_t::number_float: AppendTraceFloat(out, v.get<double>()); return;
    case Json::value_t::string: AppendTraceText(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        AppendTraceJson(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        AppendTraceJson(out, it.value());
      }
      out += ']';
      return;
    }
    case Json::value_t::binary:
      // Without an encoded text nothing is appended.
      if (const std::optional<std::string_view> text = EncodedRecordText(v)) out.append(*text);
      return;
    default: return;
  }
}

}  // namespace platform
