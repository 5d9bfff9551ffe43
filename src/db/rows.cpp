// Row cursors and the conversion of column texts into scan destinations. The
// error texts follow the wording of the usual SQL layer so that a log line
// tells which column of which kind failed.
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "db/db.h"

namespace db {

namespace {

// One value as conversion sees it, whether a Cell or a slot of a result.
struct Value {
  bool null;
  bool binary;
  bool isUnsigned;
  uint64_t bits;
  std::string_view text;  // when not binary
};

Value valueOf(const Cell& cell) { return Value{cell.null, cell.binary, cell.isUnsigned, cell.bits, cell.text}; }

Value valueOf(const Rows::Slot& slot) {
  if (slot.flags & Rows::Slot::kNull) return Value{true, false, false, 0, {}};
  if (slot.flags & Rows::Slot::kBinary) return Value{false, true, (slot.flags & Rows::Slot::kUnsigned) != 0, slot.bits, {}};
  return Value{false, false, false, 0, std::string_view(slot.data, slot.size)};
}

std::string binaryText(uint64_t bits, bool isUnsigned) {
  char buf[24];
  const auto end = isUnsigned ? std::to_chars(buf, buf + sizeof buf, bits).ptr
                              : std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(bits)).ptr;
  return std::string(buf, end);
}

platform::Error nullInto(const char* kind) {
  return platform::Error(std::string("converting NULL to ") + kind + " is unsupported");
}

platform::Error badText(std::string_view text, const char* kind, const char* why) {
  return platform::Error("converting \"" + std::string(text) + "\" to a " + kind + ": " + why);
}

// Decimal with an optional sign, over the whole text; range checked for T.
template <class T>
platform::Error parseInt(std::string_view text, const char* kind, T& out) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return badText(text, kind, "invalid syntax");
  unsigned long long mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  if (end != s.data() + s.size()) return badText(text, kind, "invalid syntax");
  const auto maxPos = static_cast<unsigned long long>(std::numeric_limits<T>::max());
  if (ec == std::errc::result_out_of_range || (!neg && mag > maxPos) || (neg && mag > maxPos + 1))
    return badText(text, kind, "value out of range");
  out = neg ? static_cast<T>(0 - mag) : static_cast<T>(mag);
  return platform::Error();
}

platform::Error parseFloat(std::string_view text, double& out) {
  if (text.empty()) return badText(text, "float64", "invalid syntax");
  // strtod reads up to a NUL, which a stored text need not have after it.
  char small[64];
  std::string large;
  const char* p = small;
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
  } else {
    large.assign(text);
    p = large.c_str();
  }
  char* end = nullptr;
  const double v = std::strtod(p, &end);
  if (end != p + text.size() || text[0] == ' ' || text[0] == '\t') return badText(text, "float64", "invalid syntax");
  out = v;
  return platform::Error();
}

platform::Error parseBool(std::string_view text, bool& out) {
  static const char* const kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue)
    if (text == t) return out = true, platform::Error();
  for (const char* f : kFalse)
    if (text == f) return out = false, platform::Error();
  return badText(text, "bool", "invalid syntax");
}

// A binary integer into T, with the range check and error of the text form.
template <class T>
platform::Error intInto(const Value& v, const char* kind, T& out) {
  const auto max = static_cast<uint64_t>(std::numeric_limits<T>::max());
  const auto value = static_cast<int64_t>(v.bits);
  const bool fits = v.isUnsigned ? v.bits <= max
                                 : value >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                       value <= static_cast<int64_t>(max);
  if (!fits) return badText(binaryText(v.bits, v.isUnsigned), kind, "value out of range");
  out = v.isUnsigned ? static_cast<T>(v.bits) : static_cast<T>(value);
  return platform::Error();
}

platform::Error convert(const Value& value, const ScanDest& dest) {
  struct Visitor {
    const Value& v;
    mutable std::string converted;  // the text of a binary value, once asked for
    // The value's text without a copy; a binary value's is made here.
    std::string_view text() const { return v.binary ? std::string_view(converted = binaryText(v.bits, v.isUnsigned)) : v.text; }
    platform::Error operator()(std::monostate) const { return platform::Error(); }
    platform::Error operator()(int64_t* p) const {
      if (v.null) return nullInto("int64");
      if (v.binary) return intInto(v, "int64", *p);
      return parseInt(v.text, "int64", *p);
    }
    platform::Error operator()(int* p) const {
      if (v.null) return nullInto("int");
      if (v.binary) return intInto(v, "int", *p);
      return parseInt(v.text, "int", *p);
    }
    platform::Error operator()(double* p) const {
      if (v.null) return nullInto("float64");
      return parseFloat(text(), *p);
    }
    platform::Error operator()(std::string* p) const {
      if (v.null) return nullInto("string");
      p->assign(text());
      return platform::Error();
    }
    platform::Error operator()(bool* p) const {
      if (v.null) return nullInto("bool");
      return parseBool(text(), *p);
    }
    platform::Error operator()(platform::NullString* p) const {
      *p = v.null ? platform::NullString{} : platform::NullString{std::string(text()), true};
      return platform::Error();
    }
    platform::Error operator()(platform::NullInt64* p) const {
      if (v.null) return *p = platform::NullInt64{}, platform::Error();
      int64_t n = 0;
      if (platform::Error err = v.binary ? intInto(v, "int64", n) : parseInt(v.text, "int64", n)) return err;
      *p = platform::NullInt64{n, true};
      return platform::Error();
    }
    platform::Error operator()(platform::NullFloat64* p) const {
      if (v.null) return *p = platform::NullFloat64{}, platform::Error();
      double d = 0;
      if (platform::Error err = parseFloat(text(), d)) return err;
      *p = platform::NullFloat64{d, true};
      return platform::Error();
    }
  };
  return std::visit(Visitor{value, {}}, dest);
}

}  // namespace

std::string Cell::Text() const {
  if (!binary) return text;
  return binaryText(bits, isUnsigned);
}

platform::Error ConvertCell(const Cell& cell, const ScanDest& dest) { return convert(valueOf(cell), dest); }

Rows::Rows(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows) : columns_(std::move(columns)) {
  size_t bytes = 0, values = 0;
  for (const std::vector<Cell>& row : rows) {
    values += row.size();
    for (const Cell& c : row) bytes += c.text.size();
  }
  // Made where it stays before any text goes in: the slots point into it.
  auto arena = std::make_shared<std::string>();
  arena->reserve(bytes);
  slots_.reserve(values);
  starts_.reserve(rows.size() + 1);
  for (const std::vector<Cell>& row : rows) {
    for (const Cell& c : row) {
      Slot s{};
      if (c.null) {
        s.flags = Slot::kNull;
      } else if (c.binary) {
        s.bits = c.bits;
        s.flags = Slot::kBinary | (c.isUnsigned ? Slot::kUnsigned : 0);
      } else {
        s.data = arena->data() + arena->size();
        s.size = static_cast<uint32_t>(c.text.size());
        arena->append(c.text);
      }
      slots_.push_back(s);
    }
    starts_.push_back(slots_.size());
  }
  bytes_ = std::move(arena);
}

Rows::Rows(std::vector<std::string> columns, std::vector<Slot> slots, std::shared_ptr<const void> bytes)
    : columns_(std::move(columns)), slots_(std::move(slots)), bytes_(std::move(bytes)) {
  const size_t width = columns_.size();
  const size_t rows = width == 0 ? 0 : slots_.size() / width;
  starts_.reserve(rows + 1);
  for (size_t r = 1; r <= rows; ++r) starts_.push_back(r * width);
}

namespace {
// The rows of a Rows with these starts; a Rows moved from has none at all.
size_t rowCount(const std::vector<size_t>& starts) { return starts.empty() ? 0 : starts.size() - 1; }
}  // namespace

bool Rows::Next() {
  const size_t rows = rowCount(starts_);
  if (next_ >= rows) {
    next_ = rows + 1;  // past the end: no current row
    return false;
  }
  ++next_;
  return true;
}

platform::Result<std::vector<std::string>> Rows::Columns() const { return columns_; }

platform::Error Rows::Scan(const std::vector<ScanDest>& dests) const {
  return Scan(std::span<const ScanDest>(dests));
}

platform::Error Rows::Scan(std::span<const ScanDest> dests) const {
  if (next_ == 0 || next_ > rowCount(starts_)) return platform::Error("sql: Scan called without calling Next");
  const Slot* row = slots_.data() + starts_[next_ - 1];
  const size_t n = starts_[next_] - starts_[next_ - 1];
  if (dests.size() != n)
    return platform::Error("sql: expected " + std::to_string(n) + " destination arguments in Scan, not " +
                           std::to_string(dests.size()));
  for (size_t i = 0; i < n; ++i) {
    if (platform::Error err = convert(valueOf(row[i]), dests[i]))
      return platform::Error("sql: Scan error on column index " + std::to_string(i) + ", name \"" +
                             columns_[i] + "\": " + err.Text());
  }
  return platform::Error();
}

void Rows::Close() {
  slots_.clear();
  slots_.shrink_to_fit();
  starts_.assign(1, 0);
  starts_.shrink_to_fit();
  bytes_.reset();
  next_ = 0;
}

platform::Error Row::Scan(const std::vector<ScanDest>& dests) {
  return ScanWith([&](const Rows& row) { return row.Scan(dests); });
}

}  // namespace db
