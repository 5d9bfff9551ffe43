// The document-writing script and the asynchronous tag's loader script.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "adDelivery/helper/helper.h"
#include "adDelivery/zone/zone.h"
#include "configuration/configuration.h"

namespace adDelivery::zone {

namespace {

// Replaces every occurrence of from in s; the inserted text is not searched again.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t at; (at = s.find(from, pos)) != std::string_view::npos; pos = at + from.size()) {
    out.append(s.substr(pos, at - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// The form of c inside the script's quoted text: quotes and backslashes
// escaped, CR dropped, and "<" split, so that a closing script tag in the ad
// cannot end our script.
std::string_view inScript(const char& c) {
  switch (c) {
    case '\\': return "\\\\";
    case '\r': return "";
    case '\'': return "\\'";
    case '<': return "<'+'";
    default: return std::string_view(&c, 1);
  }
}

// Appends to out (when not null) one statement per line of html that holds
// more than CRs, each adding the line to the script's text; the bytes they take.
size_t scriptLines(std::string_view html, std::string* out) {
  size_t size = 0;
  const auto put = [&](std::string_view part) {
    size += part.size();
    if (out) out->append(part);
  };
  bool first = true;
  for (std::string_view rest = html;;) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.find_first_not_of('\r') != std::string_view::npos) {
      if (!first) put("\n");
      first = false;
      put("qz_name += '");
      for (size_t at = 0; at < line.size();) {
        const size_t special = std::min(line.find_first_of("\\\r'<", at), line.size());
        put(line.substr(at, special - at));
        if (special == line.size()) break;
        put(inScript(line[special]));
        at = special + 1;
      }
      put("';\n");
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return size;
}

}  // namespace

std::string ConvertJs(std::string_view html) {
  constexpr std::string_view kHead = "var qz_name = '';\n ";
  constexpr std::string_view kTail = "\ndocument.write(qz_name);\n";
  // Measured first, so that a large ad is written once into room of its
  // size rather than copied by every growth of the script.
  std::string script;
  script.reserve(kHead.size() + scriptLines(html, nullptr) + kTail.size());
  script.append(kHead);
  scriptLines(html, &script);
  script.append(kTail);
  return script;
}

std::string LoadAsyncjs() {
  std::ifstream in("js/async.js", std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  using configuration::GetConfig;
  const std::string etag = helper::Md5Hex(GetConfig("delivery", "webpath") + "*" + GetConfig("deliverySSL", "webpath"));
  text = replaceAll(text, "ZP_ETAG", etag);
  text = replaceAll(text, "ZP_PRODUCT", GetConfig("product", "var"));
  return replaceAll(text, "ZP_ASYNC_DELIVERY", GetConfig("commonpath", "file") + GetConfig("asyncspc", "file"));
}

}  // namespace adDelivery::zone
