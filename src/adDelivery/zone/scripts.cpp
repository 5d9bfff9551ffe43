// The document-writing script and the asynchronous tag's loader script.
// js/async.js is kept as last read while the file stays in that state, which
// one stat per answer tells, so a change is in the next answer; a changed
// file is read on the blocking pool, never on a loop's thread.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "adDelivery/helper/helper.h"
#include "adDelivery/zone/zone.h"
#include "configuration/configuration.h"
#include "platform/fiber.h"
#include "platform/filestate.h"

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

namespace {

constexpr const char* kLoaderPath = "js/async.js";
// How long a reading of a changed loader file may wait for a thread of the
// blocking pool; past it the answer is made as for a file that cannot be read.
constexpr auto kReadStartsWithin = std::chrono::seconds(1);

// The loader file as last read: its state then and its text (empty when it
// could not be read).
struct keptLoader {
  platform::FileState state;
  std::string text;
};
std::mutex loaderMu;
std::optional<keptLoader> loader;  // guarded by loaderMu

// The text of js/async.js as it is now; empty when it cannot be read.
std::string loaderText() {
  struct stat st;
  if (::stat(kLoaderPath, &st) != 0) return "";
  const platform::FileState state(st);
  {
    std::lock_guard<std::mutex> lock(loaderMu);
    if (loader && loader->state == state) return loader->text;
  }
  std::string text;
  bool unchanged = false;
  const platform::Error unread = platform::fiber::Blocking(
      [&] {
        std::ifstream in(kLoaderPath, std::ios::binary);
        if (in) {
          std::ostringstream ss;
          ss << in.rdbuf();
          text = ss.str();
        }
        struct stat after;
        unchanged = ::stat(kLoaderPath, &after) == 0 && platform::FileState(after) == state;
      },
      std::chrono::steady_clock::now() + kReadStartsWithin);
  if (unread) return "";
  // A file that changed while it was read serves this answer and is read again for the next.
  if (unchanged) {
    std::lock_guard<std::mutex> lock(loaderMu);
    loader = keptLoader{state, text};
  }
  return text;
}

}  // namespace

std::string LoadAsyncjs() {
  std::string text = loaderText();
  using configuration::GetConfig;
  const std::string etag = helper::Md5Hex(GetConfig("delivery", "webpath") + "*" + GetConfig("deliverySSL", "webpath"));
  text = replaceAll(text, "ZP_ETAG", etag);
  text = replaceAll(text, "ZP_PRODUCT", GetConfig("product", "var"));
  return replaceAll(text, "ZP_ASYNC_DELIVERY", GetConfig("commonpath", "file") + GetConfig("asyncspc", "file"));
}

}  // namespace adDelivery::zone
