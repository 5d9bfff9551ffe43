#include "platform/json.h"

#include <charconv>
#include <cstring>

namespace platform {

namespace {

const char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
}

// Length of the valid UTF-8 sequence at s[i], 0 when it is not valid.
size_t utf8Len(std::string_view s, size_t i, unsigned& cp) {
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
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// Deepest nesting of arrays and objects, strings skipped; stops counting past limit.
bool nestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

const char* kindName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': appendU(out, c); break;
        default:
          if (c < 0x20) appendU(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    unsigned cp = 0;
    const size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) appendU(out, cp);
    else out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

bool AppendJsonFloat(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  if (exp) {
    // Exponents are written without a leading zero: 1e-7, not 1e-07.
    const size_t n = t.size();
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out.append(t.substr(0, n - 2));
      out += t[n - 1];
      return true;
    }
  }
  out.append(t);
  return true;
}

bool AppendJsonValue(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return true;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return true;
    case Json::value_t::number_float: return AppendJsonFloat(out, v.get<double>());
    case Json::value_t::string: AppendJsonString(out, v.get_ref<const std::string&>()); return true;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (!AppendJsonValue(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::object: {
      // nlohmann objects are ordered maps, so keys come out in sorted byte order.
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, it.key());
        out += ':';
        if (!AppendJsonValue(out, it.value())) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::binary:
      if (const std::optional<std::string_view> text = EncodedRecordText(v)) {
        out.append(*text);
        return true;
      }
      out += "null";
      return true;
    default: out += "null"; return true;
  }
}

std::optional<std::string_view> EncodedRecordText(const Json& v) {
  if (!v.is_binary()) return std::nullopt;
  const Json::binary_t& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kEncodedRecordSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Error ParseJson(std::string_view text, Json& out) {
  // The parser recurses per level; bound the depth so hostile text cannot exhaust the stack.
  if (!nestingWithin(text, 512)) return Error("json: exceeded max depth");
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Error("json: invalid JSON text");
  out = std::move(j);
  return Error();
}

namespace jsondetail {

Error TypeError(const char* want, const Json& got) {
  return Error(std::string("json: cannot unmarshal ") + kindName(got) + " into value of type " + want);
}

const Json* FindKeyFold(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto jt = obj.begin(); jt != obj.end(); ++jt) {
    if (asciiEqualFold(jt.key(), key)) return &jt.value();
  }
  return nullptr;
}

}  // namespace jsondetail

}  // namespace platform
