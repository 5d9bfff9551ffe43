// Regular-expression matching for limitations, each distinct pattern compiled once.
#include <re2/re2.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "adDelivery/deliveryLimitation/validation/validation.h"

namespace adDelivery::deliveryLimitation::validation {

namespace {

// Patterns come from banner limitations, a small and slowly changing set, so
// each is compiled once and shared. The cache never holds more than
// kMaxPatterns entries (it is emptied when full) and never keeps a pattern
// longer than kMaxCachedLength; a pattern that fails to compile is kept as
// null so that it is not compiled again. Entries are immutable once stored.
constexpr size_t kMaxPatterns = 1024;
constexpr size_t kMaxCachedLength = 4096;

struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

std::shared_mutex cacheMu;
std::unordered_map<std::string, std::shared_ptr<const re2::RE2>, textHash, std::equal_to<>> cache;

std::shared_ptr<const re2::RE2> compile(std::string_view pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return nullptr;
  return re;
}

std::shared_ptr<const re2::RE2> compiled(std::string_view pattern) {
  if (pattern.size() > kMaxCachedLength) return compile(pattern);
  {
    std::shared_lock lock(cacheMu);
    if (auto it = cache.find(pattern); it != cache.end()) return it->second;
  }
  std::shared_ptr<const re2::RE2> re = compile(pattern);
  std::unique_lock lock(cacheMu);
  if (cache.size() >= kMaxPatterns) cache.clear();
  cache.emplace(std::string(pattern), re);
  return re;
}

}  // namespace

bool CheckStringRexMatch(std::string_view pattern, std::string_view val) {
  std::shared_ptr<const re2::RE2> re = compiled(pattern);
  if (!re) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(val.data(), val.size()), *re);
}

}  // namespace adDelivery::deliveryLimitation::validation
