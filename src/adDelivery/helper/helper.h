// The row scanner and the small helpers shared by the serving core, internal
// ads and external demand. Everything here is safe from many threads: the
// scanner's per-type field table is built once under the rules of static
// initialisation, and the random source serialises its users.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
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
// The ScanDest alternative of a pointer to F; 0 (dropped) for a field of
// another type.
template <class F, size_t I = 1>
constexpr uint8_t kindOf() {
  if constexpr (I == std::variant_size_v<db::ScanDest>) {
    return 0;
  } else if constexpr (std::is_same_v<std::variant_alternative_t<I, db::ScanDest>, F*>) {
    return static_cast<uint8_t>(I);
  } else {
    return kindOf<F, I + 1>();
  }
}

// The slot of each field of T, in field order: made once per type, from a
// record made for it, as fields lie at the same offsets in every record.
template <platform::Record T>
const std::array<db::FieldSlot, platform::FieldCount<T>()>& fieldSlots() {
  static const auto slots = [] {
    std::array<db::FieldSlot, platform::FieldCount<T>()> out;
    const T probe{};
    const char* const base = reinterpret_cast<const char*>(&probe);
    size_t pos = 0;
    platform::ForEachField(probe, [&](const auto&, const auto& field) {
      using F = std::remove_cvref_t<decltype(field)>;
      out[pos++] = db::FieldSlot{static_cast<uint32_t>(reinterpret_cast<const char*>(&field) - base), kindOf<F>()};
    });
    return out;
  }();
  return slots;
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
  const auto& fields = detail::fieldSlots<T>();
  // A row's slots live on the stack unless it has very many columns.
  constexpr size_t kOnStack = 64;
  std::array<db::FieldSlot, kOnStack> small;
  std::vector<db::FieldSlot> large;
  std::span<db::FieldSlot> slots(small.data(), plan.size());
  if (plan.size() > kOnStack) {
    large.resize(plan.size());
    slots = large;
  }
  for (size_t i = 0; i < plan.size(); ++i) slots[i] = plan[i] >= 0 ? fields[static_cast<size_t>(plan[i])] : db::FieldSlot{};
  return rows.ScanRecord(&dest, slots);
}

// doScan with no alias.
template <platform::Record T>
platform::Error Scan(T& dest, const db::Rows& rows) {
  return doScan(dest, rows, "");
}

// Scan of every row of a result of thousands (a zone's candidates), whose
// columns are matched to the fields once: into the caller's record, made
// where it belongs, or into one of the scanner's own, which the caller moves
// where it belongs after each row. A field that no column names keeps the
// value it has; the others are written at each row.
template <platform::Record T>
class RowScanner {
 public:
  explicit RowScanner(const db::Rows& rows) : rows_(rows) {
    const std::vector<int>& plan = detail::planOf<T>(rows, "");
    const auto& fields = detail::fieldSlots<T>();
    slots_.resize(plan.size());
    for (size_t i = 0; i < plan.size(); ++i) {
      if (plan[i] >= 0) slots_[i] = fields[static_cast<size_t>(plan[i])];
    }
  }
  RowScanner(const RowScanner&) = delete;
  RowScanner& operator=(const RowScanner&) = delete;

  // Copies the current row into record, as Scan does.
  platform::Error Scan(T& record) const { return rows_.ScanRecord(&record, slots_); }
  // Copies the current row into Record().
  platform::Error Scan() { return Scan(record_); }
  T& Record() { return record_; }
  // The column whose value the field of that column key (lower-cased name)
  // takes, the last of those naming it; none when no column does.
  std::optional<size_t> ColumnOf(const std::string& key) const {
    const fieldInfo& info = *getFieldInfo<T>();
    const auto field = info.find(key);
    if (field == info.end()) return std::nullopt;
    const std::vector<int>& plan = detail::planOf<T>(rows_, "");
    for (size_t i = plan.size(); i-- > 0;) {
      if (plan[i] == field->second[0]) return i;
    }
    return std::nullopt;
  }

 private:
  const db::Rows& rows_;
  T record_{};
  std::vector<db::FieldSlot> slots_;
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
