// The cap test of one zone, banner or campaign against its three cookies, and
// the reading of an id's entry out of a cookie.
#include "adDelivery/capping/capping.h"

#include <charconv>
#include <limits>
#include <optional>

#include "adDelivery/deliveryLimitation/timePack/timePack.h"
#include "adDelivery/helper/helper.h"
#include "logger/logger.h"

namespace adDelivery::capping {

namespace {

struct cookieNames {
  std::string_view capping;
  std::string_view session;
  std::string_view block;
};

cookieNames namesOf(std::string_view types) {
  if (types == "zone") return {"KQZCAP", "KQSZCAP", "KQZBLOCK"};
  if (types == "banner") return {"KQCAP", "KQSCAP", "KQBLOCK"};
  return {"KQCCAP", "KQSCCAP", "KQCBLOCK"};
}

// A signed 64-bit decimal integer; none when the text is empty, holds anything else or lies beyond the range.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The current time in whole Unix seconds, from the clock the time rules share.
int64_t makeTimestamp() { return static_cast<int64_t>(deliveryLimitation::timePack::Now()); }

// a + b, held at the nearest limit instead of overflowing.
int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return sum;
}

}  // namespace

std::string CookieValue(const platform::HttpRequest& r, std::string_view name) {
  return platform::RequestCookie(r, name);
}

std::string EntryValue(std::string_view cookie, int64_t id) {
  std::string_view value = "0";
  if (cookie.empty()) return std::string(value);
  const std::string key = std::to_string(id);
  for (;;) {
    const size_t end = cookie.find('_');
    const std::string_view entry = cookie.substr(0, end);
    const size_t dot = entry.find('.');
    if (dot != std::string_view::npos && entry.substr(0, dot) == key) {
      const std::string_view rest = entry.substr(dot + 1);
      value = rest.substr(0, rest.find('.'));
    }
    if (end == std::string_view::npos) break;
    cookie.remove_prefix(end + 1);
  }
  return std::string(value);
}

bool CheckCaping(const platform::HttpRequest& r, int64_t id, int64_t Block, int64_t Capping,
                 int64_t Session_capping, std::string_view types) {
  if (Capping == 0 && (Block == 0 || Session_capping == 0)) return true;
  const cookieNames names = namesOf(types);
  const int64_t count = helper::StringToInt(EntryValue(CookieValue(r, names.capping), id));
  const int64_t sessionCount = helper::StringToInt(EntryValue(CookieValue(r, names.session), id));
  const std::optional<int64_t> blockTime = parseInt64(EntryValue(CookieValue(r, names.block), id));

  // The window end cannot overflow: a block time near the end of the range holds there.
  const int64_t windowEnd = saturatingAdd(blockTime.value_or(0), Block);
  const int64_t now = makeTimestamp();
  logger::Out(std::to_string(windowEnd));
  logger::Out(std::to_string(now));

  if (!blockTime) return false;
  if (Capping != 0 && count >= Capping) return false;
  if (now < windowEnd) {
    logger::Out("not expie");
    if (Session_capping == 0 || sessionCount < Session_capping) {
      logger::Out("have counr");
      return true;
    }
    logger::Out("count expire");
    return false;
  }
  if (now > windowEnd) {
    logger::Out("is expired & start new");
    return true;
  }
  return false;
}

}  // namespace adDelivery::capping
