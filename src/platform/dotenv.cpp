// The settings-file grammar: quoting, escapes and ${NAME} expansion, with the
// bound on an expanded value's length.
#include "platform/dotenv.h"

#include <cstdlib>
#include <map>

namespace platform {

namespace {

using Vars = std::map<std::string, std::string, std::less<>>;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

// Reference names are narrower than setting names: capitals, digits and "_".
bool isRefChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lookup(std::string_view name, const Vars& vars) {
  if (auto it = vars.find(name); it != vars.end()) return it->second;
  const char* env = std::getenv(std::string(name).c_str());
  return env ? std::string(env) : std::string();
}

// A value may name earlier ones, so a few lines of "A=$A$A" would double it
// line by line without end; no setting is anywhere near this long.
constexpr size_t kMaxValue = 64 * 1024;

// Replaces ${NAME} and $NAME into out; "\$" stands for a literal dollar sign.
// A "$" that starts no reference (lower case, unclosed brace, end of text)
// stays as written. False when the value grows past kMaxValue.
bool expand(std::string_view s, const Vars& vars, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
      out.push_back('$');
      ++i;
      continue;
    }
    if (c != '$') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < s.size() && s[i + 1] == '{') {
      size_t j = i + 2;
      while (j < s.size() && isRefChar(s[j])) ++j;
      if (j > i + 2 && j < s.size() && s[j] == '}') {
        out += lookup(s.substr(i + 2, j - i - 2), vars);
        if (out.size() > kMaxValue) return false;
        i = j;
        continue;
      }
    } else {
      size_t j = i + 1;
      while (j < s.size() && isRefChar(s[j])) ++j;
      if (j > i + 1) {
        out += lookup(s.substr(i + 1, j - i - 1), vars);
        if (out.size() > kMaxValue) return false;
        i = j - 1;
        continue;
      }
    }
    out.push_back('$');
  }
  return out.size() <= kMaxValue;
}

// Expands the backslash escapes of a double-quoted value. "\$" is left for
// expand(), which turns it into a literal dollar sign.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char n = s[++i];
    switch (n) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '$': out += "\\$"; break;
      default: out.push_back(n); break;
    }
  }
  return out;
}

constexpr std::string_view kTooLong = "value longer than 65536 bytes after expansion";

Error lineError(size_t line, std::string_view what) {
  return Error(Error::kInvalid, "line " + std::to_string(line) + ": " + std::string(what));
}

}  // namespace

Error ParseDotenv(std::string_view input, std::vector<std::pair<std::string, std::string>>& out) {
  std::string text;
  text.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    text.push_back(input[i]);
  }
  std::string_view src = text;
  Vars vars;
  size_t lineNo = 1;
  size_t pos = 0;
  auto lineEnd = [&](size_t from) {
    size_t e = src.find('\n', from);
    return e == std::string_view::npos ? src.size() : e;
  };
  while (pos < src.size()) {
    size_t end = lineEnd(pos);
    std::string_view line = trimBlanks(src.substr(pos, end - pos));
    if (line.empty() || line.front() == '#') {
      pos = end + 1;
      ++lineNo;
      continue;
    }
    if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") {
      line = trimBlanks(line.substr(7));
    }
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return lineError(lineNo, "no \"=\" or \":\"");
    std::string_view name = trimBlanks(line.substr(0, sep));
    if (name.empty()) return lineError(lineNo, "empty name");
    for (char c : name) {
      if (!isNameChar(c)) return lineError(lineNo, "unexpected character in name");
    }
    // The value starts after the separator and, for a quoted value, may run on
    // over further lines; so it is read from the whole text, not this line.
    size_t vpos = static_cast<size_t>(line.data() - src.data()) + sep + 1;
    while (vpos < end && isBlank(src[vpos])) ++vpos;
    std::string value;
    if (vpos < end && (src[vpos] == '"' || src[vpos] == '\'')) {
      char quote = src[vpos];
      size_t close = vpos + 1;
      // In double quotes a backslash escapes the next byte; in single quotes
      // nothing is escaped, but "\'" does not close the value either.
      while (close < src.size() && src[close] != quote) {
        if (src[close] == '\\' && close + 1 < src.size() && (quote == '"' || src[close + 1] == quote)) ++close;
        ++close;
      }
      if (close >= src.size()) return lineError(lineNo, "unterminated quoted value");
      std::string_view body = src.substr(vpos + 1, close - vpos - 1);
      const size_t valueLine = lineNo;
      for (char c : body) lineNo += c == '\n';
      if (quote == '\'') {
        value = std::string(body);
      } else if (!expand(unescape(body), vars, value)) {
        return lineError(valueLine, kTooLong);
      }
      end = lineEnd(close + 1);
      std::string_view rest = trimBlanks(src.substr(close + 1, end - close - 1));
      if (!rest.empty() && rest.front() != '#') {
        return lineError(lineNo, "text after the closing quote");
      }
    } else {
      // Outside quotes every "#" opens a comment; a value that must hold one is quoted.
      std::string_view raw = src.substr(vpos, end - vpos);
      raw = raw.substr(0, raw.find('#'));
      if (!expand(trimBlanks(raw), vars, value)) return lineError(lineNo, kTooLong);
    }
    vars[std::string(name)] = value;
    out.emplace_back(std::string(name), std::move(value));
    pos = end + 1;
    ++lineNo;
  }
  return Error();
}

}  // namespace platform
