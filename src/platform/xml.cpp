// The XML escaping: which characters a document can hold, which "&" already
// begins a reference, and CDATA sections split around "]]>".
#include "platform/xml.h"

#include "platform/utf8.h"

namespace platform {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A code point XML 1.0 allows, written as it is or named by a reference.
bool isXmlChar(unsigned long cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// True when the "&" at rest[0] begins one of the five predefined entities or a
// character reference to a character XML allows; anything else would leave the
// document ill-formed, so that "&" is escaped.
bool beginsReference(std::string_view rest) {
  for (std::string_view entity : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
    if (rest.substr(0, entity.size()) == entity) return true;
  }
  if (rest.size() < 4 || rest[1] != '#') return false;
  const bool hex = rest[2] == 'x';
  const size_t first = hex ? 3 : 2;
  unsigned long cp = 0;
  size_t i = first;
  // Eight digits reach past the last code point; a longer run is no character.
  for (; i < rest.size() && i - first <= 8 && (hex ? isHexDigit(rest[i]) : isDigit(rest[i])); ++i) {
    const char c = rest[i];
    const unsigned digit = isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    cp = cp * (hex ? 16 : 10) + digit;
  }
  return i > first && i - first <= 8 && i < rest.size() && rest[i] == ';' && isXmlChar(cp);
}

// value as XML can hold it, whatever a stored value holds: a character XML
// has no way to write (most controls; not even as a reference) is left out,
// and a byte that begins no character becomes U+FFFD, so that the document
// stays readable. Returns value itself when it needs neither, else buf filled
// with the mended form.
std::string_view xmlChars(std::string_view value, std::string& buf) {
  unsigned cp = 0;
  size_t at = 0;
  for (size_t n; at < value.size() && (n = Utf8Length(value, at, cp)) > 0 && isXmlChar(cp);) at += n;
  if (at == value.size()) return value;
  buf.reserve(value.size() + 8);
  buf.append(value.substr(0, at));
  while (at < value.size()) {
    const size_t n = Utf8Length(value, at, cp);
    if (n == 0) {
      buf.append("\xEF\xBF\xBD");
      ++at;
      continue;
    }
    if (isXmlChar(cp)) buf.append(value.substr(at, n));
    at += n;
  }
  return buf;
}

std::string escaped(std::string_view stored, char quote) {
  std::string buf;
  const std::string_view value = xmlChars(stored, buf);
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&' && !beginsReference(value.substr(i))) out += "&amp;";
    else if (c == '"' && quote == '"') out += "&quot;";
    else if (c == '\'' && quote == '\'') out += "&apos;";
    else out += c;
  }
  return out;
}

}  // namespace

std::string XmlText(std::string_view value) { return escaped(value, 0); }

std::string XmlAttr(std::string_view value, char quote) { return escaped(value, quote); }

std::string XmlCdata(std::string_view stored) {
  std::string buf;
  const std::string_view value = xmlChars(stored, buf);
  constexpr std::string_view kEnd = "]]>";
  std::string out = "<![CDATA[";
  size_t start = 0;
  for (size_t at; (at = value.find(kEnd, start)) != std::string_view::npos; start = at + 2) {
    // "]]" closes this section and ">" opens the next.
    out.append(value.substr(start, at + 2 - start));
    out += "]]><![CDATA[";
  }
  out.append(value.substr(start));
  return out + "]]>";
}

}  // namespace platform
