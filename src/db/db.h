// SQL access to the companion application's MySQL database (read only).
// A statement without arguments runs in the text protocol, one with bound
// arguments as a prepared statement, whose integer columns come as their
// values (see Cell) and every other column as the text protocol's text.
// Results are buffered whole, so a Rows value stays readable after its
// connection went back to the pool. Each command (waiting for a pooled
// connection, connecting, the query and all its rows) ends within the
// database_timeout setting, and past it fails like any other database error.
// Every function is safe to call from many request threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/nullable.h"

namespace db {

// One column value of a row: NULL, or the column's text. An integer column
// of a prepared statement comes as its value instead (binary is set, text
// empty): most of a row's columns are integers scanned into integers, and
// turning each into text and back cost more than the rest of the row.
struct Cell {
  bool null = true;
  std::string text;
  bool binary = false;
  bool isUnsigned = false;  // bits holds an unsigned value, else a signed one
  uint64_t bits = 0;

  // The column's text: what the text protocol would have sent.
  std::string Text() const;
};

// Where Scan puts one column; monostate throws the value away.
using ScanDest = std::variant<std::monostate, int64_t*, int*, double*, std::string*, bool*,
                              platform::NullString*, platform::NullInt64*, platform::NullFloat64*>;

// Converts one column value into a destination; the error names the failure
// (a NULL into a field that is not nullable, a text that is not a number).
platform::Error ConvertCell(const Cell& cell, const ScanDest& dest);

// A buffered result cursor: Next, then Columns and Scan for the current row.
class Rows {
 public:
  Rows() = default;
  Rows(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  // Advances to the next row; false when there is none.
  bool Next();
  // The column names of the result.
  std::pair<std::vector<std::string>, platform::Error> Columns() const;
  // The column names of the result, without a copy.
  const std::vector<std::string>& ColumnNames() const { return columns_; }
  // The column plan kept for a record type and alias: made by make() on the
  // first call for them and then reused for every row of the result.
  template <class Make>
  const std::vector<int>& ColumnPlan(std::type_index type, std::string_view alias, Make&& make) const {
    for (const keptPlan& p : plans_) {
      if (p.type == type && p.alias == alias) return p.plan;
    }
    plans_.push_back(keptPlan{type, std::string(alias), make()});
    return plans_.back().plan;
  }
  // Copies the current row into dests, column by column; stops at the first
  // column that cannot be converted and returns its error (earlier columns set).
  platform::Error Scan(const std::vector<ScanDest>& dests) const;
  platform::Error Scan(std::span<const ScanDest> dests) const;
  // Releases the rows.
  void Close();

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> rows_;
  size_t next_ = 0;  // index of the row Next will make current; current is next_-1
  struct keptPlan {
    std::type_index type;
    std::string alias;
    std::vector<int> plan;
  };
  // Plans of the columns above; mutable since a Rows is read by one request only.
  mutable std::vector<keptPlan> plans_;
};

// The result of DbQueryRow: its error (also "sql: no rows in result set") is
// reported by Scan, which then sets nothing.
class Row {
 public:
  Row() = default;
  Row(platform::Error err, Rows rows) : err_(std::move(err)), rows_(std::move(rows)) {}
  platform::Error Scan(const std::vector<ScanDest>& dests);
  // Hands the first row, made current, to scan (for a scan by column name);
  // the query's error or the missing row is returned as Scan returns it.
  template <class F>
  platform::Error ScanWith(F&& scan) {
    if (err_) return err_;
    if (!rows_.Next()) return platform::Error(platform::Error::kNotFound, "sql: no rows in result set");
    platform::Error err = scan(static_cast<const Rows&>(rows_));
    rows_.Close();
    return err;
  }
  platform::Error Err() const { return err_; }

 private:
  platform::Error err_;
  Rows rows_;
};

// A bound query argument.
using Arg = std::variant<std::nullptr_t, int64_t, double, std::string>;
using Args = std::vector<Arg>;

// The connection pool of the database settings in force: where and as whom to
// connect, and how long a command may take. Connections are kept open per
// pool key and shared by every Pool value of the same settings, so making one
// is cheap.
struct Pool {
  std::string user, password, protocol, host, name;
  unsigned port = 3306;
  std::chrono::milliseconds timeout{1000};  // database_timeout: whole milliseconds above 0, else this
  std::string key;  // identifies the settings; kept connections serve only their own key
};

// The pool for the current database settings; none, with the error set and
// written, when database_type names a driver other than "mysql".
std::optional<Pool> DbConnect(platform::Error& err);
// Runs a statement that returns rows; "DB Ex" goes to standard error first.
// A command past its deadline fails with an error, its connection closed.
// On an error rows is left empty and the error is returned (and written by DbCheckErr).
platform::Error DbQuery(std::string_view statement, const Args& args, Rows& rows);
// Runs a statement for its first row; errors surface at Row::Scan.
Row DbQueryRow(std::string_view statement, const Args& args = {});
// Writes a present error as one line on standard error; nothing otherwise.
void DbCheckErr(const platform::Error& err);
// How many connections the fibers of one loop thread hold at most.
size_t LoopConnectionLimit();

}  // namespace db
