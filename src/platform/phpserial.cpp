// The reader of PHP-serialised values, which only moves forward through the text,
// and the text form of a value as the companion application's tools print it.
#include "platform/phpserial.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace platform {

namespace {

constexpr int kMaxDepth = 64;

// Reads one value after another from the text; pos only moves forward, so
// every call either consumes input or fails, and reading always ends.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Reads one value into v; false at the first fault, v then holds what was read of it.
  bool Value(PhpValue& v, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    if (pos_ + 1 >= text_.size()) return Fail("unexpected end");
    char type = text_[pos_];
    if (type == 'N') {
      ++pos_;
      return Expect(';');
    }
    if (text_[pos_ + 1] != ':') return Fail("malformed value");
    pos_ += 2;
    switch (type) {
      case 'b': {
        int64_t n = 0;
        if (!Int(n, ';') || (n != 0 && n != 1)) return Fail("malformed bool");
        v.kind = PhpValue::Kind::Bool;
        v.b = n == 1;
        return true;
      }
      case 'i': {
        int64_t n = 0;
        if (!Int(n, ';', true)) return Fail("malformed integer");
        v.kind = PhpValue::Kind::Int;
        v.i = n;
        return true;
      }
      case 'd': {
        double f = 0;
        if (!Float(f)) return Fail("malformed float");
        v.kind = PhpValue::Kind::Float;
        v.f = f;
        return true;
      }
      case 's':
      case 'S': {
        std::string s;
        if (!(type == 's' ? Quoted(s) : Escaped(s)) || !Expect(';')) return false;
        v.kind = PhpValue::Kind::String;
        v.s = std::move(s);
        return true;
      }
      case 'r':
      case 'R': {
        // A back-reference to a value read earlier; it is not followed.
        int64_t n = 0;
        if (!Int(n, ';')) return Fail("malformed reference");
        return true;
      }
      case 'a':
        v.kind = PhpValue::Kind::Array;
        return Members(v, depth);
      case 'O': {
        std::string cls;
        if (!Quoted(cls) || !Expect(':')) return false;
        v.kind = PhpValue::Kind::Object;
        v.s = std::move(cls);
        return Members(v, depth);
      }
      case 'C': {
        // An object with its own serialisation: its data is opaque, so it
        // stands as an object of its class without members.
        std::string cls;
        int64_t len = 0;
        if (!Quoted(cls) || !Expect(':') || !Int(len, ':') || !Expect('{')) return false;
        if (len < 0 || static_cast<uint64_t>(len) > text_.size() - pos_) return Fail("malformed object data");
        pos_ += static_cast<size_t>(len);
        if (!Expect('}')) return false;
        v.kind = PhpValue::Kind::Object;
        v.s = std::move(cls);
        return true;
      }
      default:
        return Fail("unknown type");
    }
  }

  const std::string& Fault() const { return fault_; }

 private:
  bool Fail(const char* what) {
    if (fault_.empty()) fault_ = std::string(what) + " at offset " + std::to_string(pos_);
    return false;
  }

  bool Expect(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return Fail("malformed value");
    ++pos_;
    return true;
  }

  // A decimal integer [+-]?[0-9]+ ended by end. Past the 64-bit range it is
  // clamped when clamp is set (as PHP does for integer values), else a fault.
  bool Int(int64_t& out, char end, bool clamp = false) {
    size_t p = pos_;
    if (p < text_.size() && text_[p] == '+') ++p;
    if (p > pos_ && p < text_.size() && text_[p] == '-') return Fail("malformed number");
    auto [ptr, ec] = std::from_chars(text_.data() + p, text_.data() + text_.size(), out);
    if (ec == std::errc::result_out_of_range && clamp) {
      out = text_[p] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    } else if (ec != std::errc()) {
      return Fail("malformed number");
    }
    pos_ = static_cast<size_t>(ptr - text_.data());
    return Expect(end);
  }

  // PHP's float forms: INF, -INF, NAN, or [+-]? digits with an optional
  // fraction and exponent, ended by ";".
  bool Float(double& out) {
    size_t semi = text_.find(';', pos_);
    if (semi == std::string_view::npos) return false;
    std::string_view tok = text_.substr(pos_, semi - pos_);
    if (tok == "INF" || tok == "-INF") {
      out = tok[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    } else if (tok == "NAN") {
      out = std::numeric_limits<double>::quiet_NaN();
    } else {
      std::string_view num = tok;
      if (!num.empty() && num[0] == '+') num.remove_prefix(1);
      if (num.empty() || !(std::isdigit(static_cast<unsigned char>(num.back())) || num.back() == '.')) {
        return false;
      }
      for (char c : num) {
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != 'e' && c != 'E' && c != '-' &&
            c != '+') {
          return false;
        }
      }
      auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), out);
      if (ptr != num.data() + num.size()) return false;
      if (ec == std::errc::result_out_of_range) {
        size_t e = num.find_first_of("eE");
        bool tiny = e != std::string_view::npos && e + 1 < num.size() && num[e + 1] == '-';
        double mag = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        out = num[0] == '-' ? -mag : mag;
      } else if (ec != std::errc()) {
        return false;
      }
    }
    pos_ = semi + 1;
    return true;
  }

  // len:"bytes" with exactly len bytes between the quotes, whatever they are.
  bool Quoted(std::string& out) {
    int64_t len = 0;
    if (!Int(len, ':') || !Expect('"')) return false;
    if (len < 0 || static_cast<uint64_t>(len) > text_.size() - pos_) return Fail("string length out of range");
    out.assign(text_.substr(pos_, static_cast<size_t>(len)));
    pos_ += static_cast<size_t>(len);
    return Expect('"');
  }

  // len:"text" in which "\" and two hex digits stand for a byte; len counts the decoded bytes.
  bool Escaped(std::string& out) {
    int64_t len = 0;
    if (!Int(len, ':') || !Expect('"')) return false;
    if (len < 0 || static_cast<uint64_t>(len) > text_.size() - pos_) return Fail("string length out of range");
    for (int64_t n = 0; n < len; ++n) {
      if (pos_ >= text_.size()) return Fail("unexpected end");
      char c = text_[pos_];
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      if (pos_ + 2 >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_ + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text_[pos_ + 2]))) {
        return Fail("malformed escape");
      }
      unsigned byte = 0;
      std::from_chars(text_.data() + pos_ + 1, text_.data() + pos_ + 3, byte, 16);
      out.push_back(static_cast<char>(byte));
      pos_ += 3;
    }
    return Expect('"');
  }

  // n:{key value ...}; members are added as they complete. The count is
  // only a loop bound: nothing is reserved from it.
  bool Members(PhpValue& v, int depth) {
    int64_t n = 0;
    if (!Int(n, ':') || !Expect('{')) return false;
    if (n < 0) return Fail("negative count");
    for (int64_t m = 0; m < n; ++m) {
      PhpValue key;
      size_t keyAt = pos_;
      if (!Value(key, depth + 1)) return false;
      if (key.kind != PhpValue::Kind::Int && key.kind != PhpValue::Kind::String) {
        pos_ = keyAt;
        return Fail("key neither integer nor string");
      }
      PhpValue value;
      bool ok = Value(value, depth + 1);
      // A container cut short keeps its complete members.
      if (ok || value.kind == PhpValue::Kind::Array || value.kind == PhpValue::Kind::Object) {
        v.items.emplace_back(std::move(key), std::move(value));
      }
      if (!ok) return false;
    }
    return Expect('}');
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string fault_;
};

// The shortest digits that read back as the same double, in the default
// text form of the companion tools: exponent form ("1e+06", "1.5e-07") when
// the decimal exponent is below -4 or 6 and above, else plain decimals.
std::string floatText(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  bool neg = sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits.substr(1));
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    std::string ed = std::to_string(exp < 0 ? -exp : exp);
    if (ed.size() < 2) out.push_back('0');
    return out + ed;
  }
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  size_t point = static_cast<size_t>(exp) + 1;
  if (digits.size() <= point) return out + digits + std::string(point - digits.size(), '0');
  return out + digits.substr(0, point) + "." + digits.substr(point);
}

}  // namespace

std::string PhpValue::Text() const {
  switch (kind) {
    case Kind::Bool: return b ? "true" : "false";
    case Kind::Int: return std::to_string(i);
    case Kind::Float: return floatText(f);
    case Kind::String: return s;
    default: return "";
  }
}

const PhpValue* PhpValue::Find(std::string_view key) const {
  if (kind != Kind::Array && kind != Kind::Object) return nullptr;
  // PHP keeps the last of repeated keys, so the search runs from the end.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->first.Text() == key) return &it->second;
  }
  return nullptr;
}

Error PhpUnserialize(std::string_view text, PhpValue& out) {
  out = PhpValue();
  Reader reader(text);
  if (!reader.Value(out, 0)) return Error(Error::kInvalid, "php unserialize: " + reader.Fault());
  return Error();
}

}  // namespace platform
