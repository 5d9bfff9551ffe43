// The encoder's text rules, and the streaming decoder that reads text straight
// into a record's fields; text it does not take goes through nlohmann's parser.
#include "platform/json.h"

#include "platform/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

namespace platform {

namespace {

// The deepest nesting of arrays and objects that decoding accepts; the parser
// recurses per level, so hostile text could otherwise exhaust the stack.
constexpr int kMaxDepth = 512;

const char kHex[] = "0123456789abcdef";

// The bytes AppendJsonString writes for each byte beyond the byte itself.
constexpr auto kEscapedExtra = [] {
  std::array<unsigned char, 256> extra{};
  for (unsigned c = 0; c < 0x20; ++c) extra[c] = 5;
  for (unsigned char c : {'\n', '\r', '\t', '\b', '\f', '"', '\\'}) extra[c] = 1;
  for (unsigned char c : {'<', '>', '&'}) extra[c] = 5;
  return extra;
}();

void appendU(std::string& out, unsigned cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xf];
  out += kHex[(cp >> 8) & 0xf];
  out += kHex[(cp >> 4) & 0xf];
  out += kHex[cp & 0xf];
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
  // Room for the text as written (all but invalid UTF-8 and the two line
  // separators counted) at once: a large text full of "<" grows sixfold, and
  // growing by doubling would copy it several times over. Never less than
  // double, so that many short texts still cost few growths.
  size_t escapes = 0;
  for (const char c : s) escapes += kEscapedExtra[static_cast<unsigned char>(c)];
  const size_t need = out.size() + s.size() + escapes + 2;
  if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // A run of ASCII bytes written as they are goes out in one append:
    // texts are mostly such runs, and a byte-by-byte append was a good part
    // of writing a bid request.
    size_t plain = i;
    while (plain < s.size() && static_cast<unsigned char>(s[plain]) < 0x80 &&
           kEscapedExtra[static_cast<unsigned char>(s[plain])] == 0) {
      ++plain;
    }
    if (plain != i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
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
    const size_t n = Utf8Length(s, i, cp);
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
  if (!nestingWithin(text, kMaxDepth)) return Error(Error::kInvalid, "json: exceeded max depth");
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Error(Error::kInvalid, "json: invalid JSON text");
  out = std::move(j);
  return Error();
}

namespace jsondetail {

Error TypeError(const char* want, const Json& got) {
  return Error(Error::kInvalid, std::string("json: cannot unmarshal ") + kindName(got) + " into value of type " + want);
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

namespace {

void foldInto(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

void FieldTable::Add(std::string_view key, size_t offset, const SlotOps* ops) {
  std::string folded(key);
  foldInto(folded);
  fields_.push_back(field{std::string(key), std::move(folded), offset, ops});
}

void FieldTable::Index() {
  for (size_t i = 0; i < fields_.size(); ++i) {
    auto [it, added] = byFolded_.emplace(fields_[i].folded, static_cast<int>(i));
    if (!added) it->second = kMany;
  }
  for (const field& f : fields_) byKey_.emplace(f.key, byFolded_.at(f.folded));
}

int FieldTable::Find(std::string_view key) const {
  if (auto it = byKey_.find(key); it != byKey_.end()) return it->second;
  std::string folded(key);
  foldInto(folded);
  auto it = byFolded_.find(folded);
  return it == byFolded_.end() ? kNone : it->second;
}

// Takes the events of the scanner below. Values go to the slot the innermost
// open frame names (the root before any); a Json slot's members go through
// nlohmann's own document builder, as they would in ParseJson.
class Streamer {
 public:
  explicit Streamer(Slot root) : root_(root) { frames_.reserve(8); }

  bool Null() { return dom_ ? dom_->null() : value(Scalar{}); }
  bool Boolean(bool b) { return dom_ ? dom_->boolean(b) : value(Scalar{.kind = Scalar::Bool, .b = b}); }
  bool Integer(int64_t i) { return dom_ ? dom_->number_integer(i) : value(Scalar{.kind = Scalar::Int, .i = i}); }
  bool Unsigned(uint64_t u) { return dom_ ? dom_->number_unsigned(u) : value(Scalar{.kind = Scalar::Uint, .u = u}); }
  bool Float(double d) {
    return dom_ ? dom_->number_float(d, std::string()) : value(Scalar{.kind = Scalar::Float, .d = d});
  }
  bool String(std::string_view s) {
    if (!dom_) return value(Scalar{.kind = Scalar::String, .s = s});
    std::string text(s);
    return dom_->string(text);
  }
  bool Key(std::string_view k) {
    if (dom_) {
      std::string text(k);
      return dom_->key(text);
    }
    Frame& f = frames_.back();
    return f.ops->key(*this, f, k);
  }
  bool Open(bool object) {
    if (frames_.size() + domDepth_ >= static_cast<size_t>(kMaxDepth)) return false;
    const auto unknown = static_cast<size_t>(-1);
    if (dom_) {
      ++domDepth_;
      return object ? dom_->start_object(unknown) : dom_->start_array(unknown);
    }
    const Slot s = nextSlot();
    if (!s.dest) return Push(nullptr, &kSkipFrame, 0);
    return s.ops->open(*this, s.dest, object);
  }
  bool Close(bool object) {
    if (dom_) {
      const bool ok = object ? dom_->end_object() : dom_->end_array();
      if (--domDepth_ == 0) dom_.reset();
      return ok;
    }
    bits_.resize(frames_.back().bitsAt);
    frames_.pop_back();
    return true;
  }

  bool Push(void* dest, const FrameOps* ops, size_t fields) {
    const size_t words = (fields + 63) / 64;
    frames_.push_back(Frame{dest, ops, Slot{}, bits_.size(), words});
    bits_.resize(bits_.size() + words, 0);
    return true;
  }
  bool Claim(const Frame& f, size_t field) {
    uint64_t& word = bits_[f.bitsAt + field / 64];
    const uint64_t bit = uint64_t{1} << (field % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  bool Dom(Json& dest, bool object) {
    dom_.emplace(dest, false);
    domDepth_ = 1;
    const auto unknown = static_cast<size_t>(-1);
    return object ? dom_->start_object(unknown) : dom_->start_array(unknown);
  }

 private:
  Slot nextSlot() {
    if (frames_.empty()) return root_;
    Frame& f = frames_.back();
    return f.ops->element ? f.ops->element(f.dest) : f.next;
  }
  bool value(const Scalar& v) {
    const Slot s = nextSlot();
    return !s.dest || s.ops->scalar(s.dest, v);
  }

  Slot root_;
  std::vector<Frame> frames_;
  std::vector<uint64_t> bits_;  // per open frame, its claimed fields
  std::optional<nlohmann::detail::json_sax_dom_parser<Json>> dom_;
  size_t domDepth_ = 0;  // open arrays and objects inside dom_; dom_ is set exactly while not 0
};

bool PushFrame(Streamer& s, void* dest, const FrameOps* ops, size_t fields) { return s.Push(dest, ops, fields); }

bool ClaimField(Streamer& s, const Frame& f, size_t field) { return s.Claim(f, field); }

bool StartDom(Streamer& s, Json& dest, bool object) { return s.Dom(dest, object); }

namespace {

// Reads JSON text into a Streamer. It accepts a part of what nlohmann's parser
// accepts (RFC 8259 text) and reads it into the same values; for anything
// else it gives up, as it does when the Streamer stops.
class scanner {
 public:
  scanner(std::string_view text, Streamer& out) : p_(text.data()), end_(text.data() + text.size()), out_(out) {}

  bool Run() {
    // nlohmann skips a byte order mark; such rare text goes to it.
    if (p_ != end_ && static_cast<unsigned char>(*p_) == 0xef) return false;
    std::string open;  // the kinds ('{' or '[') of the open containers, innermost last
    for (;;) {
      // A value.
      skipSpace();
      if (p_ == end_) return false;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        if (!out_.Open(c == '{')) return false;
        skipSpace();
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          if (!out_.Close(c == '{')) return false;
        } else {
          open.push_back(c);
          if (c == '{' && !key()) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // What follows a value: a comma and the next member, or the ends of containers.
      for (;;) {
        skipSpace();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const bool object = open.back() == '{';
        if (*p_ == ',') {
          ++p_;
          if (object && !key()) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        open.pop_back();
        if (!out_.Close(object)) return false;
      }
    }
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A member's key and its colon.
  bool key() {
    skipSpace();
    std::string_view k;
    if (p_ == end_ || *p_ != '"' || !string(k) || !out_.Key(k)) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"': {
        std::string_view s;
        return string(s) && out_.String(s);
      }
      case 't': return literal("true") && out_.Boolean(true);
      case 'f': return literal("false") && out_.Boolean(false);
      case 'n': return literal("null") && out_.Null();
      default: return number();
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  void digits() {
    while (p_ != end_ && digit(*p_)) ++p_;
  }

  // nlohmann reads an integer into 64 bits when it fits (unsigned unless
  // negative) and anything else as a double; the rest is left to it.
  bool number() {
    const char* start = p_;
    const bool neg = *p_ == '-';
    if (neg) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (digit(*p_)) {
      digits();
    } else {
      return false;
    }
    const char* intEnd = p_;
    bool integer = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      digits();
      integer = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      digits();
      integer = false;
    }
    if (integer) {
      uint64_t mag = 0;
      const char* digitsAt = neg ? start + 1 : start;
      auto [at, ec] = std::from_chars(digitsAt, intEnd, mag);
      if (ec != std::errc() || at != intEnd) return false;
      if (!neg) return out_.Unsigned(mag);
      if (mag > uint64_t{1} << 63) return false;
      return out_.Integer(static_cast<int64_t>(0 - mag));
    }
    double d = 0;
    auto [at, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || at != p_ || !std::isfinite(d)) return false;
    return out_.Float(d);
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // The text of the string at p_ (its opening quote): a view of the input
  // when it has no escape, else of buf_.
  bool string(std::string_view& out) {
    ++p_;
    const char* run = p_;
    while (p_ != end_ && plain(*p_)) ++p_;
    if (p_ != end_ && *p_ == '"') {
      out = std::string_view(run, static_cast<size_t>(p_ - run));
      ++p_;
      return true;
    }
    buf_.assign(run, p_);
    for (;;) {
      run = p_;
      while (p_ != end_ && plain(*p_)) ++p_;
      buf_.append(run, p_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        out = buf_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        unsigned cp = 0;
        const size_t n = Utf8Length(std::string_view(p_, static_cast<size_t>(end_ - p_)), 0, cp);
        if (n == 0) return false;
        buf_.append(p_, n);
        p_ += n;
        continue;
      }
      // A backslash.
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': buf_ += '"'; break;
        case '\\': buf_ += '\\'; break;
        case '/': buf_ += '/'; break;
        case 'b': buf_ += '\b'; break;
        case 'f': buf_ += '\f'; break;
        case 'n': buf_ += '\n'; break;
        case 'r': buf_ += '\r'; break;
        case 't': buf_ += '\t'; break;
        case 'u': {
          if (end_ - p_ < 4) return false;
          unsigned cp = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hexValue(p_[i]);
            if (h < 0) return false;
            cp = (cp << 4) | static_cast<unsigned>(h);
          }
          p_ += 4;
          if (cp >= 0xd800 && cp <= 0xdfff) return false;
          appendUtf8(buf_, cp);
          break;
        }
        default: return false;
      }
    }
  }

  // A byte that stands for itself inside a string.
  static bool plain(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }

  const char* p_;
  const char* end_;
  Streamer& out_;
  std::string buf_;
};

}  // namespace

bool Stream(std::string_view text, Slot root) {
  Streamer s(root);
  return scanner(text, s).Run();
}

}  // namespace jsondetail

}  // namespace platform
