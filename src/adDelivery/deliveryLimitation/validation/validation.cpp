// The comparisons every check reduces to: case folding of UTF-8 text, integers,
// reals of the box test, and the text and list tests. Patterns are pattern.cpp's.
#include "adDelivery/deliveryLimitation/validation/validation.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>

#include "adDelivery/helper/helper.h"

namespace adDelivery::deliveryLimitation::validation {

namespace {

// The C.UTF-8 character classes, whatever locale the process runs in; null
// when the C library lacks them, and then only ASCII letters are lowered.
locale_t utf8Locale() {
  // Made once, on the first call (C++ makes that initialisation thread-safe), and never freed, so
  // the handle stays valid for the life of the process. The process's own locale is not touched.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// Decodes one UTF-8 sequence at s[i]; its code point and length, or length 0 when it is not valid UTF-8.
std::pair<char32_t, size_t> decodeUtf8(std::string_view s, size_t i) {
  // Unsigned, because a plain char may be signed and bytes from 0x80 up would then compare as
  // negative.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t cp;
  if (b0 < 0x80) return {b0, 1};
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they fall through to the refusal;
  // that is why the overlong check below has no case for two bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text is refused before any byte past it is read.
  if (i + len > s.size()) return {0, 0};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: C3 89 starts as 0x03 and becomes (0x03 << 6) | 0x09 =
    // 0xC9, "É".
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0, 0};
  }
  return {cp, len};
}

// The reverse of decodeUtf8: 0xE9 is written as C3 A9. It does not check cp, so callers pass valid
// code points only.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A text as a 32-bit real; 0 when it is not a number (blanks around it included).
float toFloat32(std::string_view s) {
  // strtof skips leading blanks by itself, so they are refused here; trailing ones are caught by
  // the end check.
  if (s.empty() || s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
      s.front() == '\f' || s.front() == '\v') {
    return 0;
  }
  const std::string text(s);
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  // The whole text must be used up: "12abc" stops after "12" and reads as 0, as does a text with a
  // zero byte inside.
  if (end != text.c_str() + text.size()) return 0;
  return v;
}

}  // namespace

std::string ToLowerText(std::string_view s) {
  std::string out;
  // Only an estimate, as a lower-case letter can take more or fewer bytes than its capital.
  out.reserve(s.size());
  const locale_t loc = utf8Locale();
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    auto [cp, len] = decodeUtf8(s, i);
    if (len == 0) {
      // Only this one byte is passed over, so decoding resumes at the very next byte and a valid
      // sequence after a stray byte is still lowered.
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (loc != static_cast<locale_t>(nullptr)) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    appendUtf8(out, cp);
    i += len;
  }
  return out;
}

bool CheckStringMatch(std::string_view val1, std::string_view val2) {
  // Folding is per code point without normalisation: "É" equals "é", but not "e" followed by a
  // combining accent.
  return ToLowerText(val1) == ToLowerText(val2);
}

bool CheckStringContains(std::string_view val1, std::string_view val2) {
  return ToLowerText(val1).find(ToLowerText(val2)) != std::string::npos;
}

bool CheckStringintLess(std::string_view val1, std::string_view val2) {
  // Compared as numbers, not as text, so "9" is below "10".
  return helper::StringToInt(val1) < helper::StringToInt(val2);
}

bool CheckStringintGra(std::string_view val1, std::string_view val2) {
  return helper::StringToInt(val1) > helper::StringToInt(val2);
}

bool CheckStringintLessEq(std::string_view val1, std::string_view val2) {
  return helper::StringToInt(val1) <= helper::StringToInt(val2);
}

bool CheckStringintGraEq(std::string_view val1, std::string_view val2) {
  return helper::StringToInt(val1) >= helper::StringToInt(val2);
}

bool CheckArrayValueMatch(std::string_view limitation, std::string_view val) {
  // The callback returns false on a match, which stops the walk early, hence the negation: for
  // "1,2,3" and "2" the third entry is never looked at. An empty limitation is one empty entry, so
  // it matches an empty val.
  return !EveryPiece(limitation, ",", [&](std::string_view entry) { return entry != val; });
}

bool CheckRealArrayValueMatch(const std::vector<std::string>& list, std::string_view val) {
  for (const std::string& entry : list) {
    if (entry == val) return true;
  }
  return false;
}

bool CheckLatLongMatch(std::string_view tar_lat1, std::string_view tar_lat2, std::string_view tar_long1,
                       std::string_view tar_long2, std::string_view lat, std::string_view lng) {
  const float la = toFloat32(lat);
  const float lo = toFloat32(lng);
  // Every bound is exclusive, so a point on the edge is outside, and each pair must be given lower
  // bound first or nothing matches.
  return toFloat32(tar_lat1) < la && la < toFloat32(tar_lat2) && toFloat32(tar_long1) < lo &&
         lo < toFloat32(tar_long2);
}

bool TextTest(std::string_view data, std::string_view op, std::string_view value) {
  if (op == "==") return CheckStringMatch(data, value);
  if (op == "!=") return !CheckStringMatch(data, value);
  // The pattern is data and, unlike the other operators, nothing is lower-cased here. A pattern
  // that does not compile makes "=x" false and so "!x" true.
  if (op == "=x") return CheckStringRexMatch(data, value);
  if (op == "!x") return !CheckStringRexMatch(data, value);
  // The arguments are swapped: data is looked for inside value, so data "fire" matches value
  // "Firefox", and empty data matches every value.
  if (op == "=~") return CheckStringContains(value, data);
  if (op == "!~") return !CheckStringContains(value, data);
  return false;
}

bool ListTest(std::string_view limitation, std::string_view op, std::string_view value) {
  if (op == "=~") return CheckArrayValueMatch(limitation, value);
  if (op == "!~") return !CheckArrayValueMatch(limitation, value);
  return false;
}

// The pieces are views into text, so its storage must outlive the result. sep must not be empty,
// or the search would never advance.
std::vector<std::string_view> Split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(sep, from);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(from, at - from));
    from = at + sep.size();
  }
  // What follows the last separator is always a piece, even when empty: "a," gives "a" and "".
  out.push_back(text.substr(from));
  return out;
}

}  // namespace adDelivery::deliveryLimitation::validation
