// The escape rule of each part of a URL, the URL and query parsers, and the
// escaping back.
#include "platform/url.h"

#include <arpa/inet.h>

#include <cctype>
#include <optional>

namespace platform {

namespace {

// The parts of a URL, each with its own rule of which bytes stand unescaped.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked c with isHex: other bytes are not refused here.
unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Decides for both directions: escape encodes what it returns true for, and unescape uses it to
// refuse characters in a host or zone. A byte that no rule lets through is escaped, which covers
// blanks, control bytes and bytes from 0x80 up.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delimiters, and ":" "[" "]" because the host carries its port and
    // IPv6 brackets; "<" ">" '"' because a host cannot percent-encode them.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        // A bare '?' would begin the query; '/' stays, as the path is escaped whole.
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        // Host and Zone get here only with '/', '?' or '@', the rest having returned above, and
        // fall through to be escaped.
        default: break;
      }
  }
  if (mode == Mode::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

Error invalid(std::string text) { return Error(Error::kInvalid, std::move(text)); }

// Decodes in one pass, and fails on the first bad escape rather than keeping it as text. Outside
// Host and Zone a raw character is accepted even where escape would encode it.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '%') {
      // substr clamps at the end, so a cut-off escape such as "%4" can still be quoted in the
      // error.
      const std::string_view escape = s.substr(i, 3);
      // The length test comes first, so the two digit reads stay within s.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return invalid("invalid URL escape \"" + std::string(escape) + "\"");
      }
      // "%2F" gives 2 << 4 | 15 = 47, which is '/'.
      unsigned char v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
      // In a host "%C3" therefore decodes, but "%41" is refused although a plain 'A' is allowed.
      bool pct25 = escape == "%25";
      // A host may percent-encode only non-ASCII bytes, and "%25" that opens
      // an IPv6 zone; a zone may not encode what a host could not hold plainly.
      if ((mode == Mode::Host && v < 0x80 && !pct25) ||
          (mode == Mode::Zone && !pct25 && v != ' ' && shouldEscape(v, Mode::Host))) {
        return invalid("invalid URL escape \"" + std::string(escape) + "\"");
      }
      out.push_back(static_cast<char>(v));
      // Steps over the two digits; the loop's own increment steps over the '%'.
      i += 2;
    } else if (c == '+') {
      // '+' means a blank in a query only; in a path it is itself.
      out.push_back(mode == Mode::QueryComponent ? ' ' : '+');
    } else {
      if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode)) {
        return invalid("invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name");
      }
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!shouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::QueryComponent) {
      // No clash with a real '+', which this mode writes as "%2B".
      out.push_back('+');
    } else {
      out.push_back('%');
      // Upper-case digits, so a path written with "%c3" differs from its re-encoding and
      // parseReference keeps its raw form.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// port includes its colon. A lone ":" passes, and the number's range is not looked at.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// '@' is allowed because parseAuthority splits at the last one: "a@b@host" has the userinfo "a@b".
// A '%' passes here and its digits are checked by unescape afterwards.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Whether a path as written is a valid encoding, so that it may be sent on as it came.
bool validEncodedPath(std::string_view s) {
  // The listed bytes may stand as written even where escape would encode them, such as '[' or '!'.
  // The digits after '%' are left to unescape in escapedPath.
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(c, Mode::Path)) return false;
    }
  }
  return true;
}

// The scheme and what follows its colon; no scheme when text does not start with one.
std::optional<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      return std::make_pair(text.substr(0, i), text.substr(i + 1));
    }
    break;
  }
  // Reached with no scheme found, as for "/a:b", "1x:y" or a text without a colon; the whole text
  // is then the rest.
  return std::make_pair(std::string_view(), text);
}

Error badPort(std::string_view port) { return invalid("invalid port \"" + std::string(port) + "\" after host"); }

// Returns the host decoded, with its port and brackets still on it.
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return invalid("missing ']' in host");
    // After the bracket only nothing or ":digits" may follow.
    if (!validOptionalPort(host.substr(close + 1))) return badPort(host.substr(close + 1));
    std::string_view inside = host.substr(1, close - 1);
    // "%25" opens the zone; without one, npos makes the next substr take all of inside.
    size_t zone = inside.find("%25");
    auto addr = unescape(inside.substr(0, zone), Mode::Host);
    if (!addr) return addr.err();
    // Brackets hold an IPv6 address and nothing else.
    in6_addr a6;
    if (inet_pton(AF_INET6, addr->c_str(), &a6) != 1) return invalid("invalid IPv6 address in host");
    std::string out = "[" + *addr;
    if (zone != std::string_view::npos) {
      // The zone has its own mode, as it may encode more than a host: "[fe80::1%25en0]:80" comes
      // out as "[fe80::1%en0]:80".
      auto z = unescape(inside.substr(zone), Mode::Zone);
      if (!z) return z.err();
      out += *z;
    }
    // Starts at the bracket itself, so the tail puts back "]" and the port.
    auto tail = unescape(host.substr(close), Mode::Host);
    if (!tail) return tail.err();
    return out + *tail;
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    // Only what follows the last colon is checked as a port.
    if (!validOptionalPort(host.substr(colon))) return badPort(host.substr(colon));
  }
  return unescape(host, Mode::Host);
}

// Fills u.host before the userinfo is checked, so after an error u may be half filled; ParseUrl
// then returns the error and not u.
Error parseAuthority(std::string_view authority, Url& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.err();
  u.host = std::move(*host);
  if (at == std::string_view::npos) return Error();
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return invalid("invalid userinfo");
  size_t colon = userinfo.find(':');
  // The decoded name and password are dropped: decoding only proves the escapes valid, and
  // u.userinfo keeps the text as written, which String() puts back unchanged.
  if (auto user = unescape(userinfo.substr(0, colon), Mode::UserPassword); !user) return user.err();
  if (colon != std::string_view::npos) {
    if (auto password = unescape(userinfo.substr(colon + 1), Mode::UserPassword); !password) return password.err();
  }
  u.userinfo = std::string(userinfo);
  return Error();
}

// Prefers the path as it was written, but only while it still decodes to u.path. If path was
// changed and raw_path was not, the old raw_path is ignored.
std::string escapedPath(const Url& u) {
  if (!u.raw_path.empty() && validEncodedPath(u.raw_path)) {
    auto p = unescape(u.raw_path, Mode::Path);
    if (p && *p == u.path) return u.raw_path;
  }
  // escape would turn it into "%2A".
  if (u.path == "*") return "*";
  return escape(u.path, Mode::Path);
}

// Reads scheme, authority, path and query (text holds no fragment); why they do not parse.
Error parseReference(std::string_view text, Url& u) {
  if (hasControlByte(text)) return invalid("invalid control character in URL");
  if (text == "*") {
    u.path = "*";
    return Error();
  }
  auto scheme = splitScheme(text);
  if (!scheme) return invalid("missing protocol scheme");
  u.scheme = std::string(scheme->first);
  for (char& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = scheme->second;
  size_t q = rest.find('?');
  if (q != std::string_view::npos && q + 1 == rest.size()) {
    // Remembers a lone trailing '?', which an empty raw_query could not show, so that String() can
    // write it back.
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (q != std::string_view::npos) {
    // Kept undecoded, since ParseQuery must split at '&' and '=' before it decodes.
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // "mailto:x" ends here with opaque "x"; host and path stay empty.
      u.opaque = std::string(rest);
      return Error();
    }
    // "name:rest" without a valid scheme would be read back as one.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return invalid("first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (Error err = parseAuthority(authority.substr(0, slash), u)) return err;
  } else if (!u.scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.omit_host = true;
  }
  auto path = unescape(rest, Mode::Path);
  if (!path) return path.err();
  u.path = std::move(*path);
  // "/a%2Fb" decodes to "/a/b", which escapes back to "/a/b": the difference is kept in raw_path,
  // or the encoded slash would turn into a separator.
  if (escape(u.path, Mode::Path) != rest) u.raw_path = std::string(rest);
  return Error();
}

}  // namespace

// The fragment is cut off first, so a '?' after '#' does not start a query. Errors quote the whole
// text, not just the failing part.
Result<Url> ParseUrl(std::string_view text) {
  const auto failed = [&](const Error& why) { return invalid("parse \"" + std::string(text) + "\": " + why.Text()); };
  size_t hash = text.find('#');
  Url u;
  if (Error err = parseReference(text.substr(0, hash), u)) return failed(err);
  if (hash != std::string_view::npos) {
    auto f = unescape(text.substr(hash + 1), Mode::Fragment);
    if (!f) return failed(f.err());
    u.fragment = std::move(*f);
  }
  return u;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).push_back(':');
  // An opaque URL is written without its host and path.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
      // omit_host counts only while host and userinfo are empty; once either is set, "//" is
      // needed again.
      if (!(omit_host && host.empty() && userinfo.empty())) {
        if (!host.empty() || !path.empty() || !userinfo.empty()) out += "//";
        if (!userinfo.empty()) out.append(userinfo).push_back('@');
        out += escape(host, Mode::Host);
      }
    }
    std::string p = escapedPath(*this);
    // Keeps host and path apart: host "h" with path "a" gives "h/a".
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    // A first segment with a colon would be read back as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  if (!fragment.empty()) out.append("#").append(escape(fragment, Mode::Fragment));
  return out;
}

// Keeps the order and repeated keys. A pair that does not decode, or that holds a ';', is skipped
// without failing the rest.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    // Split first, decoded after, so "%26" or "%3D" can be part of a value. "a=b=c" gives "a" and
    // "b=c"; "a" alone gives an empty value.
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }

// Unlike QueryUnescape it leaves '+' alone: "a+b" stays "a+b".
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }

// Takes a whole path: '/' is kept, '?' becomes "%3F".
std::string EscapePath(std::string_view path) { return escape(path, Mode::Path); }

// host and port are written only on success. The host loses its brackets, and the port may be
// empty and is not checked for digits.
Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto fail = [&](const char* why) {
    return Error(Error::kInvalid, "address " + std::string(hostport) + ": " + why);
  };
  size_t i = hostport.rfind(':');
  // Also catches an empty hostport, before its first byte is read below.
  if (i == std::string_view::npos) return fail("missing port in address");
  size_t j = 0, k = 0;
  std::string_view h;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The bracket must be followed directly by the last colon: "[::1]:80" has end 4 and i 5, while
    // "[::1]:80:90" has i 8 and is refused.
    if (end + 1 != i) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    h = hostport.substr(1, end - 1);
    j = 1;
    // j and k step past the brackets already accepted, so the searches below find only stray ones.
    k = end + 1;
  } else {
    h = hostport.substr(0, i);
    // An IPv6 address needs brackets here: in "::1:80" the port could not be told from the
    // address.
    if (h.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  host = std::string(h);
  port = std::string(hostport.substr(i + 1));
  return Error();
}

}  // namespace platform
