// Row cursors and the conversion of column texts into scan destinations. The
// error texts follow the wording of the usual SQL layer so that a log line
// tells which column of which kind failed.
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>

#include "db/db.h"

namespace db {

namespace {

platform::Error nullInto(const char* kind) {
  return platform::Error(std::string("converting NULL to ") + kind + " is unsupported");
}

platform::Error badText(const std::string& text, const char* kind, const char* why) {
  return platform::Error("converting \"" + text + "\" to a " + kind + ": " + why);
}

// Decimal with an optional sign, over the whole text; range checked for T.
template <class T>
platform::Error parseInt(const std::string& text, const char* kind, T& out) {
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

platform::Error parseFloat(const std::string& text, double& out) {
  if (text.empty()) return badText(text, "float64", "invalid syntax");
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || text[0] == ' ' || text[0] == '\t')
    return badText(text, "float64", "invalid syntax");
  out = v;
  return platform::Error();
}

platform::Error parseBool(const std::string& text, bool& out) {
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
platform::Error intInto(const Cell& cell, const char* kind, T& out) {
  const auto max = static_cast<uint64_t>(std::numeric_limits<T>::max());
  const auto value = static_cast<int64_t>(cell.bits);
  const bool fits = cell.isUnsigned ? cell.bits <= max
                                    : value >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                                          value <= static_cast<int64_t>(max);
  if (!fits) return badText(cell.Text(), kind, "value out of range");
  out = cell.isUnsigned ? static_cast<T>(cell.bits) : static_cast<T>(value);
  return platform::Error();
}

}  // namespace

std::string Cell::Text() const {
  if (!binary) return text;
  char buf[24];
  const auto end = isUnsigned ? std::to_chars(buf, buf + sizeof buf, bits).ptr
                              : std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(bits)).ptr;
  return std::string(buf, end);
}

platform::Error ConvertCell(const Cell& cell, const ScanDest& dest) {
  struct Visitor {
    const Cell& cell;
    mutable std::string converted;  // the text of a binary cell, once asked for
    // The cell's text without a copy; a binary cell's is made here.
    const std::string& text() const { return cell.binary ? (converted = cell.Text()) : cell.text; }
    platform::Error operator()(std::monostate) const { return platform::Error(); }
    platform::Error operator()(int64_t* p) const {
      if (cell.null) return nullInto("int64");
      if (cell.binary) return intInto(cell, "int64", *p);
      return parseInt(cell.text, "int64", *p);
    }
    platform::Error operator()(int* p) const {
      if (cell.null) return nullInto("int");
      if (cell.binary) return intInto(cell, "int", *p);
      return parseInt(cell.text, "int", *p);
    }
    platform::Error operator()(double* p) const {
      if (cell.null) return nullInto("float64");
      return parseFloat(text(), *p);
    }
    platform::Error operator()(std::string* p) const {
      if (cell.null) return nullInto("string");
      *p = text();
      return platform::Error();
    }
    platform::Error operator()(bool* p) const {
      if (cell.null) return nullInto("bool");
      return parseBool(text(), *p);
    }
    platform::Error operator()(platform::NullString* p) const {
      *p = cell.null ? platform::NullString{} : platform::NullString{text(), true};
      return platform::Error();
    }
    platform::Error operator()(platform::NullInt64* p) const {
      if (cell.null) return *p = platform::NullInt64{}, platform::Error();
      int64_t v = 0;
      if (platform::Error err = cell.binary ? intInto(cell, "int64", v) : parseInt(cell.text, "int64", v)) return err;
      *p = platform::NullInt64{v, true};
      return platform::Error();
    }
    platform::Error operator()(platform::NullFloat64* p) const {
      if (cell.null) return *p = platform::NullFloat64{}, platform::Error();
      double v = 0;
      if (platform::Error err = parseFloat(text(), v)) return err;
      *p = platform::NullFloat64{v, true};
      return platform::Error();
    }
  };
  return std::visit(Visitor{cell, {}}, dest);
}

bool Rows::Next() {
  if (next_ >= rows_.size()) {
    next_ = rows_.size() + 1;  // past the end: no current row
    return false;
  }
  ++next_;
  return true;
}

std::pair<std::vector<std::string>, platform::Error> Rows::Columns() const {
  return {columns_, platform::Error()};
}

platform::Error Rows::Scan(const std::vector<ScanDest>& dests) const {
  return Scan(std::span<const ScanDest>(dests));
}

platform::Error Rows::Scan(std::span<const ScanDest> dests) const {
  if (next_ == 0 || next_ > rows_.size()) return platform::Error("sql: Scan called without calling Next");
  const std::vector<Cell>& row = rows_[next_ - 1];
  if (dests.size() != row.size())
    return platform::Error("sql: expected " + std::to_string(row.size()) +
                           " destination arguments in Scan, not " + std::to_string(dests.size()));
  for (size_t i = 0; i < row.size(); ++i) {
    if (platform::Error err = ConvertCell(row[i], dests[i]))
      return platform::Error("sql: Scan error on column index " + std::to_string(i) + ", name \"" +
                             columns_[i] + "\": " + err.Text());
  }
  return platform::Error();
}

void Rows::Close() {
  rows_.clear();
  rows_.shrink_to_fit();
  next_ = 0;
}

platform::Error Row::Scan(const std::vector<ScanDest>& dests) {
  return ScanWith([&](const Rows& row) { return row.Scan(dests); });
}

}  // namespace db
