// The document-writing script and the asynchronous tag's loader script.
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

}  // namespace

std::string ConvertJs(std::string_view html) {
  // Quotes are escaped before "<" is split, so the quotes that the split
  // adds stay as they are; the split keeps a closing script tag in the ad
  // from ending our script.
  std::string escaped = replaceAll(html, "\\", "\\\\");
  escaped = replaceAll(escaped, "\r", "");
  escaped = replaceAll(escaped, "'", "\\'");
  escaped = replaceAll(escaped, "<", "<'+'");
  std::string body;
  std::string_view rest = escaped;
  for (;;) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty()) {
      if (!body.empty()) body += "\n";
      body.append("qz_name += '").append(line).append("';\n");
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "var qz_name = '';\n " + body + "\ndocument.write(qz_name);\n";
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
