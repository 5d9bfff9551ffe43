// The request's header, query and cookie readers, the response's header setters,
// and the HTTP date.
#include "platform/http.h"

#include "platform/url.h"

namespace platform {

namespace {

// Only A to Z change, whatever the locale is; bytes of 0x80 and up pass through, so EqualFold
// compares them exactly.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Token characters of a cookie name (RFC 7230 tchar).
bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours '@' and
  // '[' land on 0x60 and 0x7b, just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Blanks and commas pass; control bytes, non-ASCII, quotes, semicolons and backslashes do not.
bool validCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

// Blanks and tabs at both ends removed, as header values are trimmed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // The result is a view into the caller's text and must not outlive it.
  return s;
}

// A path as received may be echoed back only when it is already in escaped
// form; anything else is written from the decoded path.
bool validEncodedPath(std::string_view s) {
  // '?' and '#' are refused, since either would end the path early in a URL. A '%' passes without
  // a look at the digits after it; URLString decodes the whole path as well.
  for (unsigned char c : s) {
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') continue;
    if (c >= '0' && c <= '9') continue;
    switch (c) {
      case '-': case '.': case '_': case '~': case '/': case '%':
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*':
      case '+': case ',': case ';': case '=': case ':': case '@': case '[': case ']':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Days since 1970-01-01 as a proleptic Gregorian date (after H. Hinnant).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so that a leap day is the last day of its counted year. For z = 0
  // the steps below give era 4, yoe 369, doy 306, mp 10, hence 1 January, and the last line turns
  // 1969 into 1970.
  z += 719468;
  // Division truncates towards zero, so a negative z is lowered first to round down; doe then
  // stays within 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; 153 is the length of five months in a row from March.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before.
  if (m <= 2) ++y;
}

void put2(std::string& out, unsigned v) {
  // v must be below 100, or the first character is no digit.
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string HttpDate(int64_t t) {
  constexpr int64_t kFirst = -11644473600;  // 1601-01-01 00:00:00
  constexpr int64_t kLast = 253402300799;   // 9999-12-31 23:59:59
  // The clamp keeps the year at four digits, and so the text at exactly 29 characters.
  if (t < kFirst) t = kFirst;
  if (t > kLast) t = kLast;
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t days = t / 86400, secs = t % 86400;
  // A time before 1970 leaves a negative remainder: t = -1 gives day 0 and -1 s, corrected to day
  // -1 and 86399 s, which is 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  std::string out;
  out.reserve(29);
  // Day 0 was a Thursday. The added 7 keeps the index from being negative: day -1 gives 6, "Wed".
  out.append(kDays[((days % 7) + 7) % 7]).append(", ");
  put2(out, day);
  out.push_back(' ');
  out.append(kMonths[month - 1]).push_back(' ');
  out.append(std::to_string(year)).push_back(' ');
  put2(out, static_cast<unsigned>(secs / 3600));
  out.push_back(':');
  put2(out, static_cast<unsigned>(secs / 60 % 60));
  out.push_back(':');
  put2(out, static_cast<unsigned>(secs % 60));
  out.append(" GMT");
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string HttpRequest::Header(std::string_view name) const {
  // The first match wins, and a missing header reads the same as an empty one.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> HttpRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string HttpRequest::URLString() const {
  std::string out;
  // The received form counts only while it still decodes to path; if decoding fails or path
  // differs, the path is escaped anew.
  const auto sameAsPath = [&] {
    const Result<std::string> decoded = PathUnescape(raw_path);
    return decoded && *decoded == path;
  };
  if (!raw_path.empty() && validEncodedPath(raw_path) && sameAsPath()) {
    out = raw_path;
  } else {
    out = EscapePath(path);
  }
  // Looks at target rather than raw_query, so a bare trailing '?' is kept.
  if (target.find('?') != std::string::npos) {
    out.push_back('?');
    out.append(raw_query);
  }
  return out;
}

const std::vector<std::pair<std::string, std::string>>& HttpRequest::Query() const {
  // Parsed once and kept: a change to raw_query after the first call is not seen here.
  if (!query_memo) query_memo = ParseQuery(raw_query);
  return *query_memo;
}

// The first header of that name keeps its place and spelling and takes the value; later duplicates
// are erased, so exactly one remains.
void HttpResponse::Set(std::string_view name, std::string value) {
  bool placed = false;
  for (auto it = headers.begin(); it != headers.end();) {
    if (EqualFold(it->first, name)) {
      if (!placed) {
        it->second = std::move(value);
        placed = true;
        ++it;
      } else {
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::Add(std::string_view name, std::string value) { headers.emplace_back(std::string(name), std::move(value)); }

std::string HttpResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Tells a header set to an empty value from a missing one, which Get cannot.
bool HttpResponse::Has(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

std::optional<std::string> FindCookie(const HttpRequest& r, std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (const auto& [k, line] : r.headers) {
    if (!EqualFold(k, "Cookie")) continue;
    std::string_view rest = trim(line);
    while (!rest.empty()) {
      std::string_view part;
      size_t semi = rest.find(';');
      if (semi == std::string_view::npos) {
        part = rest;
        rest = {};
      } else {
        part = rest.substr(0, semi);
        rest.remove_prefix(semi + 1);
      }
      part = trim(part);
      if (part.empty()) continue;
      // A part without '=' counts as a name with an empty value.
      std::string_view key = part, val;
      if (size_t eq = part.find('='); eq != std::string_view::npos) {
        key = part.substr(0, eq);
        val = part.substr(eq + 1);
      }
      key = trim(key);
      // Cookie names, unlike header names, are compared with case.
      if (key != name) continue;
      bool tokenName = true;
      for (unsigned char c : key) tokenName = tokenName && isTokenByte(c);
      if (!tokenName) continue;
      // One pair of enclosing quotes is dropped; a lone quote is left in and fails the byte check
      // below.
      if (val.size() > 1 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      bool ok = true;
      for (unsigned char c : val) ok = ok && validCookieValueByte(c);
      // A value with a refused byte does not end the search: a later cookie of the same name can
      // still match.
      if (ok) return std::string(val);
    }
  }
  return std::nullopt;
}

std::string RequestCookie(const HttpRequest& r, std::string_view name) { return FindCookie(r, name).value_or(""); }

}  // namespace platform
