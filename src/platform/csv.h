// The CSV reader: strict RFC 4180 text (fields separated by a separator,
// optional double quotes around a field, a doubled quote inside quotes for a
// quote), read with these rules: "\r\n" ends a line like "\n", lines with no
// text at all are not rows, leading blanks are kept, a quote inside an
// unquoted field or after a closing quote is an error, and every row must have
// as many fields as the first one. No input crashes it; memory grows only
// with the longest row. Parsers are plain values for one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

using CsvRow = std::vector<std::string>;
// Receives each complete row; rows already passed stay valid only if the
// whole text later proves valid, so callers decide once the reading ends.
using CsvRowFn = std::function<void(const CsvRow&)>;

class CsvParser {
 public:
  CsvParser(CsvRowFn onRow, char separator = ',');
  // Reads the next piece of the text; the error of the first fault, after which nothing is read.
  Error Feed(std::string_view chunk);
  // Ends the text: completes the last row; the error when the text stops inside quotes.
  Error Finish();

 private:
  enum class State { FieldStart, Unquoted, Quoted, QuoteInQuoted };
  Error take(char c);
  Error endRow();
  Error fail(std::string_view what);

  CsvRowFn onRow_;
  char sep_;
  State state_ = State::FieldStart;
  bool pendingCR_ = false;  // a "\r" not yet known to start "\r\n"
  bool lineHasText_ = false;  // any byte of the current row was read
  Error err_;  // once set, the parser stays failed
  CsvRow row_;
  std::string field_;
  size_t width_ = 0;  // the first row's field count; 0 until it is known
  int64_t line_ = 1;
};

// Parses a whole text, passing each row to onRow; a kInvalid error when it is not valid CSV.
Error ParseCsv(std::string_view text, const CsvRowFn& onRow, char separator = ',');
// Reads the file through a 4096-byte buffer and parses it; the file is closed on every way out.
// kNotFound when there is no such file.
Error ReadCsvFile(const std::string& path, const CsvRowFn& onRow, char separator = ',');

}  // namespace platform
