// The row scanner and the small helpers shared by the serving core, internal
// ads and external demand. Everything here is safe from many threads: the
// scanner's per-type field table is built once under the rules of static
// initialisation, and the random source serialises its users.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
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
std::array<db::ScanDest, platform::FieldCount<T>()> fieldDests(T& rec) {
  std::array<db::ScanDest, platform::FieldCount<T>()> out;
  size_t pos = 0;
  platform::ForEachField(rec, [&](const auto&, auto& field) { out[pos++] = destOf(field); });
  return out;
}

// For each column, the position of the field it goes to (-1 for none): the
// column name with the first alias + "_" removed when alias is set, lower-cased.
std::vector<int> columnPlan(const fieldInfo& info, const std::vector<std::string>& columns, std::string_view alias);
}  // namespace detail

// The fieldInfo of a record type, built on first use.
template <platform::Record T>
const fieldInfo* getFieldInfo() {
  static const fieldInfo info = [] {
    fieldInfo made;
    int pos = 0;
    T probe{};
    // A later field with the same key wins.
    platform::ForEachField(probe, [&](const auto& ref, auto&) { made[ToLower(ref.name)] = {pos++}; });
    return made;
  }();
  return &info;
}

namespace detail {
// The columns' fields of T in rows (see columnPlan): every row of a result
// has the same columns, so they are matched once.
template <platform::Record T>
const std::vector<int>& planOf(const db::Rows& rows, std::string_view alias) {
  return rows.ColumnPlan(typeid(T), alias, [&] { return columnPlan(*getFieldInfo<T>(), rows.ColumnNames(), alias); });
}
}  // namespace detail

// Copies the current row into dest by column name (lower-cased, with the first
// alias + "_" removed when alias is set); unknown columns are dropped. A value
// that cannot be converted ends the scan with an error naming the column.
template <platform::Record T>
platform::Error doScan(T& dest, const db::Rows& rows, std::string_view alias) {
  const std::vector<int>& plan = detail::planOf<T>(rows, alias);
  const auto fields = detail::fieldDests(dest);
  // A row's destinations live on the stack unless it has very many columns.
  constexpr size_t kOnStack = 64;
  std::array<db::ScanDest, kOnStack> small;
  std::vector<db::ScanDest> large;
  std::span<db::ScanDest> dests(small.data(), plan.size());
  if (plan.size() > kOnStack) {
    large.resize(plan.size());
    dests = large;
  }
  for (size_t i = 0; i < plan.size(); ++i) {
    if (plan[i] >= 0) dests[i] = fields[static_cast<size_t>(plan[i])];
  }
  return rows.Scan(std::span<const db::ScanDest>(dests));
}

// doScan with no alias.
template <platform::Record T>
platform::Error Scan(T& dest, const db::Rows& rows) {
  return doScan(dest, rows, "");
}

// Scan of every row of a result of thousands (a zone's candidates) into one
// record, whose fields are matched to the columns once: the caller moves the
// record where it belongs after each row. A field that no column names keeps
// the value it has before the first row; the others are written at each row.
template <platform::Record T>
class RowScanner {
 public:
  explicit RowScanner(const db::Rows& rows) : rows_(rows) {
    const std::vector<int>& plan = detail::planOf<T>(rows, "");
    const auto fields = detail::fieldDests(record_);
    dests_.resize(plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      if (plan[i] >= 0) dests_[i] = fields[static_cast<size_t>(plan[i])];
    }
  }
  RowScanner(const RowScanner&) = delete;
  RowScanner& operator=(const RowScanner&) = delete;

  // Copies the current row into Record(), as Scan does.
  platform::Error Scan() { return rows_.Scan(std::span<const db::ScanDest>(dests_)); }
  T& Record() { return record_; }

 private:
  const db::Rows& rows_;
  T record_{};
  std::vector<db::ScanDest> dests_;
};

// Long work of a request in slices: Next(), called after each item (a row, a
// candidate), lets the other requests of the loop run once the fiber has held
// the thread for about a millisecond since it last got it
// (platform::fiber::YieldIfDue), so that a zone of thousands of banners
// delays nobody by more than that. Outside a fiber Next does nothing that
// waits. One per piece of work, in one fiber.
class Slicer {
 public:
  void Next();

 private:
  // The clock is read once every kEvery items: an item costs less than reading it.
  static constexpr unsigned kEvery = 64;
  unsigned count_ = 0;
};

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
