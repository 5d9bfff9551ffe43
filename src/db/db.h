// SQL access to the companion application's MySQL database (read only).
// A statement without arguments runs as it is and answers in the text
// protocol; one with bound arguments runs as a statement prepared in the
// server and answers in the binary protocol, whose values read as the same
// texts and numbers as the text protocol's. Results are stored whole on our
// side, so a command gives its connection back as soon as its result has
// arrived, and a Rows value stays readable after that. Each
// command (waiting for a pooled connection, connecting, the query and all
// its rows) ends within the database_timeout setting, and past it fails like
// any other database error.
// The connections are one pool for the process (see pool.h). Every function
// is safe to call from many threads at once, and runs the same way in a
// request's fiber and outside any (start-up, tools), where the calling
// thread waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

// One column value of a row made by hand: NULL, or the column's text, or
// with binary set an integer's value instead (text empty).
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

// A destination as a field of a record, for readers that fill many records
// by one plan: the field's offset from the record's start and the index of
// its pointer's alternative in ScanDest (0: the value is dropped).
struct FieldSlot {
  uint32_t offset = 0;
  uint8_t kind = 0;
};

// Converts one column value into a destination; the error names the failure
// (a NULL into a field that is not nullable, a text that is not a number).
platform::Error ConvertCell(const Cell& cell, const ScanDest& dest);

// A buffered result cursor: Next, then Columns and Scan for the current row.
// A result of the database is read in place, where it was stored (by the
// client library for the text protocol, here for the binary one): taking
// one costs no copy and no allocation per value, however many rows it has.
// Copies share what was stored, each with a place of its own in it (the
// client library's cursor is not used): a Rows and its copies are read on
// one thread at a time.
class Rows {
 public:
  // A column of a result in the binary protocol, as its rows are read: the
  // client library's type code, flags and decimals, and its display length.
  struct BinaryColumn {
    uint8_t type = 0;
    uint8_t decimals = 0;
    uint16_t flags = 0;
    uint32_t length = 0;
    // Set by Rows: how its values are read, and the size of each (0 when
    // each has its size before it).
    uint8_t form = 0;
    uint8_t size = 0;
  };
  // Rows of the binary protocol as they are stored here: blocks, each of
  // rows one after another (a row's size as 4 bytes in the machine's order,
  // then the row as the server sent it) and ended by the size kBlockEnd.
  struct BinaryRows {
    static constexpr uint32_t kBlockEnd = UINT32_MAX;
    std::vector<std::unique_ptr<char[]>> blocks;
  };
  // Where a value of the current binary row lies: its offset in the row and
  // its size, kNullValue for NULL.
  struct ValueAt {
    static constexpr uint32_t kNullValue = UINT32_MAX;
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  Rows() = default;
  // A result made of cells, row by row.
  Rows(std::vector<std::string> columns, std::vector<std::vector<Cell>> rows)
      : columns_(std::move(columns)), cells_(std::move(rows)) {}
  // A result as the client library stored it (a MYSQL_RES, freed with the
  // last Rows that shares it). For the database directory.
  Rows(std::vector<std::string> columns, std::shared_ptr<void> stored);
  // A result of count rows in the binary protocol. For the database directory.
  Rows(std::vector<std::string> columns, std::vector<BinaryColumn> types, std::shared_ptr<const BinaryRows> rows,
       size_t count);

  // Advances to the next row; false when there is none.
  bool Next();
  // The number of rows of the result.
  size_t Count() const;
  // The column names of the result.
  platform::Result<std::vector<std::string>> Columns() const;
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
  // Scan into the fields of the record at record, one slot per column: the
  // same conversions and errors, without a destination made per value.
  platform::Error ScanRecord(void* record, std::span<const FieldSlot> slots) const;
  // Copies one column of the current row into dest; the error is Scan's.
  platform::Error ScanColumn(size_t column, const ScanDest& dest) const;
  // Releases the rows.
  void Close();

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<Cell>> cells_;  // of a result made of cells
  std::shared_ptr<void> stored_;          // of a stored result
  const void* at_ = nullptr;              // the stored row Next makes current
  // Of a result in the binary protocol: its columns, its rows, the current
  // row and where each of its values lies.
  std::vector<BinaryColumn> types_;
  std::shared_ptr<const BinaryRows> binary_;
  size_t block_ = 0;  // of binary_, where at_ is
  const char* binaryRow_ = nullptr;
  std::vector<ValueAt> values_;
  // The current stored row as the client library keeps it: a value per
  // column (null for NULL), each followed by a NUL, then one past the last.
  char* const* row_ = nullptr;
  size_t fields_ = 0;  // of a stored result
  size_t count_ = 0;   // rows of a stored result
  size_t next_ = 0;    // index of the row Next will make current; current is next_-1
  // The current stored row's value of column i (data() null for NULL).
  std::string_view storedText(size_t i) const;
  // Finds the values of the binary row at row; false when it is malformed.
  bool locateValues(const char* row, uint32_t size);
  // Column i of the current row into the destination of kind (an index of
  // ScanDest) at dest: quickColumn for the common values of a stored row,
  // false for the rest, which convertColumn takes, with Scan's error.
  bool quickColumn(size_t i, size_t kind, void* dest) const;
  platform::Error convertColumn(size_t i, size_t kind, void* dest) const;
  // The columns of the current row.
  size_t width() const;
  // Scan's checks: that there is a current row, and of the count of destinations.
  platform::Error checkRow() const;
  platform::Error checkScan(size_t dests) const;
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
// connect, how long a command may take and how many connections the process
// holds at most. Connections are kept open and shared by every Pool value of
// the same key, so making one is cheap.
struct Pool {
  std::string user, password, protocol, host, name;
  unsigned port = 3306;
  std::chrono::milliseconds timeout{1000};  // database_timeout: whole milliseconds above 0, else this
  size_t maxConns = 0;  // database_maxconns: a whole number above 0, else DefaultMaxConns()
  std::string key;      // identifies the settings; kept connections serve only their own key
};

// The pool for the current database settings; the error, written on
// standard error, when database_type names a driver other than "mysql".
platform::Result<Pool> DbConnect();
// Runs a statement that returns rows; "DB Ex" goes to standard error first.
// A command past its deadline fails with an error, its connection closed.
// On an error rows is left empty and the error is returned and written once
// on standard error.
platform::Error DbQuery(std::string_view statement, const Args& args, Rows& rows);
// Runs a statement for its first row; errors surface at Row::Scan. A failure
// to get a connection is written once on standard error, as DbQuery's are.
Row DbQueryRow(std::string_view statement, const Args& args = {});
// Writes a present error as one line on standard error; nothing otherwise.
void DbCheckErr(const platform::Error& err);
// Takes a connection and gives it back, within database_timeout; when none
// can be had, writes "database HOST:PORT cannot be reached: " and the cause
// as one line on standard error (the socket's path for HOST:PORT when the
// protocol is "unix"). For start-up, which goes on either way.
void ReportUnreachable();
// The connections the process holds at most when database_maxconns is not
// set: two a core, as many as the database serves best at once (more only
// take turns on its cores), and well under its own limit, which its other
// clients share.
size_t DefaultMaxConns();

}  // namespace db
