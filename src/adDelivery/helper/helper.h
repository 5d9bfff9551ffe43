// The row scanner and the small helpers shared by the serving core, internal
// ads and external demand. Everything here is safe from many threads: the
// scanner's per-type cache is guarded by finfoLock, and the random source
// serialises its users.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "db/db.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/record.h"

namespace adDelivery::helper {

// For one record type: column key (lower-cased field name) to the path of the
// receiving field (its position in the record).
using fieldInfo = std::unordered_map<std::string, std::vector<int>>;

// Lower-cases ASCII letters.
std::string ToLower(std::string_view s);

namespace detail {
extern std::shared_mutex finfoLock;
extern std::unordered_map<std::type_index, std::shared_ptr<const fieldInfo>> finfos;

template <class F>
db::ScanDest destOf(F& field) {
  if constexpr (std::is_same_v<F, int64_t> || std::is_same_v<F, int> || std::is_same_v<F, double> ||
                std::is_same_v<F, std::string> || std::is_same_v<F, bool> ||
                std::is_same_v<F, platform::NullString> || std::is_same_v<F, platform::NullInt64> ||
                std::is_same_v<F, platform::NullFloat64>) {
    return &field;
  } else {
    return std::monostate{};
  }
}

// One scan destination per field of rec, in field order.
template <platform::Record T>
std::vector<db::ScanDest> fieldDests(T& rec) {
  std::vector<db::ScanDest> out;
  out.reserve(platform::FieldCount<T>());
  platform::ForEachField(rec, [&](const auto&, auto& field) { out.push_back(destOf(field)); });
  return out;
}
}  // namespace detail

// The fieldInfo of a record type, from finfos or built and stored there.
template <platform::Record T>
std::shared_ptr<const fieldInfo> getFieldInfo() {
  const std::type_index key(typeid(T));
  {
    std::shared_lock lock(detail::finfoLock);
    auto it = detail::finfos.find(key);
    if (it != detail::finfos.end()) return it->second;
  }
  auto info = std::make_shared<fieldInfo>();
  int pos = 0;
  T probe{};
  // A later field with the same key wins.
  platform::ForEachField(probe, [&](const auto& ref, auto&) { (*info)[ToLower(ref.name)] = {pos++}; });
  std::unique_lock lock(detail::finfoLock);
  detail::finfos[key] = info;
  return info;
}

// Copies the current row into dest by column name (lower-cased, with the first
// alias + "_" removed when alias is set); unknown columns are dropped. A value
// that cannot be converted ends the scan with an error naming the column.
template <platform::Record T>
platform::Error doScan(T& dest, const db::Rows& rows, std::string_view alias) {
  std::shared_ptr<const fieldInfo> info = getFieldInfo<T>();
  auto [columns, err] = rows.Columns();
  if (err) return err;
  std::vector<db::ScanDest> fields = detail::fieldDests(dest);
  std::vector<db::ScanDest> dests;
  dests.reserve(columns.size());
  const std::string marker = alias.empty() ? std::string() : std::string(alias) + "_";
  for (std::string name : columns) {
    if (!marker.empty()) {
      if (auto at = name.find(marker); at != std::string::npos) name.erase(at, marker.size());
    }
    auto it = info->find(ToLower(name));
    if (it != info->end() && !it->second.empty() && it->second[0] < static_cast<int>(fields.size())) {
      dests.push_back(fields[it->second[0]]);
    } else {
      dests.push_back(std::monostate{});
    }
  }
  return rows.Scan(dests);
}

// doScan with no alias.
template <platform::Record T>
platform::Error Scan(T& dest, const db::Rows& rows) {
  return doScan(dest, rows, "");
}

// The decimal text of count, with a "0" in front when it is one character long.
std::string AddZeros(int64_t count);
// input seconds as "HH:MM:SS"; "" for 86400 or more.
std::string SecondsToTime(int64_t input);
// Reseeds the shared source from the clock and draws 0 .. 10^len - 1 (0 for len <= 0).
int64_t RandNumber(int64_t len);
// len random bytes from the shared source as 2*len lower-case hex digits.
std::string RandToken(int64_t len);
// A uniform draw from 0 .. n-1 of the shared source (0 when n <= 0).
int64_t RandIntn(int64_t n);
// The MD5 digest of data as 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);
// The first value of the query parameter name of the request; "" when absent.
std::string GetUrlParam(const platform::HttpRequest& r, std::string_view name);
// The decimal text as a number (optional sign); 0 when not a number; the nearest limit beyond 64 bits.
int64_t StringToInt(std::string_view text);
// The decimal text of n.
std::string IntToString(int64_t n);
// The decimal text as a number when it is a positive one, else fallback: a bound read from a setting.
int64_t PositiveOr(std::string_view text, int64_t fallback);

}  // namespace adDelivery::helper
