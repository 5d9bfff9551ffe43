// The row scanner's column plan, the random source, the time slicer that lets a
// long loop yield its loop thread, and the small text and number helpers.
#include "adDelivery/helper/helper.h"

#include <openssl/evp.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "platform/fiber.h"

namespace adDelivery::helper {

namespace detail {

// The marker is looked for as written, before lower-casing, and anywhere in the name: with alias
// "b", "b_width" becomes "width". The result has one entry per column in column order, -1
// included, because the scanners pair plan[i] with column i.
std::vector<int> columnPlan(const fieldInfo& info, const std::vector<std::string>& columns, std::string_view alias) {
  std::vector<int> plan;
  plan.reserve(columns.size());
  const std::string marker = alias.empty() ? std::string() : std::string(alias) + "_";
  for (std::string name : columns) {
    if (!marker.empty()) {
      if (auto at = name.find(marker); at != std::string::npos) name.erase(at, marker.size());
    }
    auto it = info.find(ToLower(name));
    plan.push_back(it != info.end() && !it->second.empty() ? it->second[0] : -1);
  }
  return plan;
}

}  // namespace detail

namespace {

// The process-wide random source; every user holds randMu while drawing.
std::mutex randMu;
std::mt19937_64& randSource() {
  static std::mt19937_64 source{std::random_device{}()};
  return source;
}

}  // namespace

void Slicer::Next() {
  // Only calls 64, 128 and so on reach the clock. The unsigned count may wrap, since 2^32 is a
  // multiple of 64 and the rhythm holds.
  if (++count_ % kEvery == 0) platform::fiber::YieldIfDue();
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Compared by byte range, not by locale, so the bytes of non-ASCII characters pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string AddZeros(int64_t count) {
  std::string s = std::to_string(count);
  // Only the length counts: 7 gives "07", while 12 and 123 stay as they are.
  if (s.size() == 1) s.insert(s.begin(), '0');
  return s;
}

std::string SecondsToTime(int64_t input) {
  // 86399 is 23:59:59, the last second that fits in one day.
  if (input > 86399) return "";
  // The remainders keep the sign of input, as the durations are written.
  const auto hours = static_cast<int64_t>(std::floor(static_cast<double>(input % 86400) / 3600.0));
  // input % 3600 drops the whole hours first: 3725 leaves 125, so 2 minutes, and the result is
  // "01:02:05".
  const auto minutes = static_cast<int64_t>(std::floor(static_cast<double>(input % 3600) / 60.0));
  const int64_t seconds = input % 60;
  if (hours > 0) return AddZeros(hours) + ":" + AddZeros(minutes) + ":" + AddZeros(seconds);
  if (minutes > 0) return "00:" + AddZeros(minutes) + ":" + AddZeros(seconds);
  return "00:00:" + AddZeros(seconds);
}

int64_t RandNumber(int64_t len) {
  if (len <= 0) return 0;
  uint64_t bound;  // exclusive upper bound
  // 10^18 still fits in int64_t but 10^19 does not, so from 19 digits on the draw runs from 0 to
  // the int64_t maximum less one.
  if (len >= 19) {
    bound = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  } else {
    bound = 1;
    for (int64_t i = 0; i < len; ++i) bound *= 10;
  }
  const auto seed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  // Held over both the seeding and the draw, so that no other user's draw or reseed falls between
  // them. The mutex is not recursive: nothing called under it may lock randMu again.
  std::lock_guard<std::mutex> lock(randMu);
  randSource().seed(seed);
  // Both ends of the distribution are inclusive, hence bound - 1: len 3 gives 0 to 999, with no
  // padding of short numbers.
  std::uniform_int_distribution<uint64_t> dist(0, bound - 1);
  return static_cast<int64_t>(dist(randSource()));
}

std::string RandToken(int64_t len) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  if (len <= 0) return out;
  out.reserve(static_cast<size_t>(len) * 2);
  std::lock_guard<std::mutex> lock(randMu);
  for (int64_t i = 0; i < len; ++i) {
    // Keeps the low byte of a 64-bit draw; its high and low halves become two digits, so 0xaf is
    // written "af".
    const auto b = static_cast<unsigned>(randSource()() & 0xff);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

int64_t RandIntn(int64_t n) {
  // The distribution needs its lower end not above its upper one, which 0 and n - 1 break for n <=
  // 0.
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> lock(randMu);
  std::uniform_int_distribution<int64_t> dist(0, n - 1);
  return dist(randSource());
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// The name must match exactly, case included. A parameter present with no value also gives "", so
// callers cannot tell it from an absent one.
std::string GetUrlParam(const platform::HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.Query()) {
    if (k == name) return v;
  }
  return "";
}

int64_t StringToInt(std::string_view text) {
  if (text.empty()) return 0;
  size_t i = 0;
  bool neg = false;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return 0;
  uint64_t acc = 0;
  bool overflow = false;
  // The magnitude may reach 2^63 for a negative number, one more than for a positive one.
  const uint64_t limit = neg ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                             : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Spaces, points and a second sign count as non-digits too, so "5 " and "1.5" give 0, not 5 or
    // 1.
    if (c < '0' || c > '9') return 0;
    // After an overflow the loop still runs to the end, as a later non-digit must turn the result
    // into 0 rather than a limit.
    if (!overflow) {
      const auto d = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, so acc never wraps. With acc 922337203685477580 and the
      // positive limit, a next digit 7 passes and 8 overflows.
      if (acc > (limit - d) / 10) {
        overflow = true;
      } else {
        acc = acc * 10 + d;
      }
    }
  }
  if (overflow) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  // 2^63 has no positive int64_t form to negate, so the minimum is returned directly.
  if (neg) return acc == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(acc);
  return static_cast<int64_t>(acc);
}

std::string IntToString(int64_t n) { return std::to_string(n); }

// "0", "-3", "" and "abc" all give fallback; a positive number too large for 64 bits gives the
// int64_t maximum, not fallback.
int64_t PositiveOr(std::string_view text, int64_t fallback) {
  const int64_t n = StringToInt(text);
  return n > 0 ? n : fallback;
}

}  // namespace adDelivery::helper
