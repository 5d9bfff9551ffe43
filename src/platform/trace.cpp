#include "platform/trace.h"

#include <charconv>
#include <cmath>
#include <string>

namespace platform {

void AppendTraceFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = s.find('e');
  int exp = 0;
  // The exponent's sign is '+' or '-'; from_chars takes only the latter.
  const size_t digits = s[e + 1] == '+' ? e + 2 : e + 1;
  std::from_chars(s.data() + digits, s.data() + s.size(), exp);
  if (v != 0 && (exp < -4 || exp >= 6)) {
    out.append(s);
    return;
  }
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(fix.ptr - buf));
}

void AppendCutText(std::string& out, std::string_view text) {
  out.append(text.substr(0, kTraceTextLimit));
  out.append("...[").append(std::to_string(text.size() - kTraceTextLimit)).append(" bytes]");
}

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
      if (const std::optional<std::string_view> text = EncodedRecordText(v)) out.append(*text);
      return;
    default: return;
  }
}

}  // namespace platform
