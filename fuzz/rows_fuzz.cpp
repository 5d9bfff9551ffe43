// Feeds arbitrary rows of the binary protocol to a result: the first byte
// gives the count of columns, then a byte a column chooses its type and
// flags, then each row is a length byte and that many bytes. Every value of
// every row is scanned into every kind of destination; a row that the server
// could not have sent must read as NULLs or fail its scan, never read past
// its end.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <mysql.h>

#include "db/db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint8_t kTypes[] = {MYSQL_TYPE_TINY,     MYSQL_TYPE_SHORT,   MYSQL_TYPE_LONG,    MYSQL_TYPE_LONGLONG,
                                   MYSQL_TYPE_INT24,    MYSQL_TYPE_YEAR,    MYSQL_TYPE_FLOAT,   MYSQL_TYPE_DOUBLE,
                                   MYSQL_TYPE_DATE,     MYSQL_TYPE_DATETIME, MYSQL_TYPE_TIMESTAMP, MYSQL_TYPE_TIME,
                                   MYSQL_TYPE_NEWDECIMAL, MYSQL_TYPE_VAR_STRING, MYSQL_TYPE_BLOB, MYSQL_TYPE_NULL};
  const size_t columns = data[0] % 24 + 1;
  size_t at = 1;
  if (size < at + columns) return 0;
  std::vector<std::string> names;
  std::vector<db::Rows::BinaryColumn> types;
  for (size_t i = 0; i < columns; ++i, ++at) {
    const uint8_t b = data[at];
    db::Rows::BinaryColumn c;
    c.type = kTypes[b & 15];
    c.flags = static_cast<uint16_t>(((b & 16) ? UNSIGNED_FLAG : 0) | ((b & 32) ? ZEROFILL_FLAG : 0));
    c.decimals = (b & 64) ? 31 : static_cast<uint8_t>((b >> 6) * 3);
    c.length = b >> 3;
    types.push_back(c);
    names.push_back("c" + std::to_string(i));
  }
  // Blocks of a few rows each, as the database directory lays them out.
  auto stored = std::make_shared<db::Rows::BinaryRows>();
  std::vector<char> block;
  size_t count = 0;
  const auto close = [&] {
    const uint32_t end = db::Rows::BinaryRows::kBlockEnd;
    block.insert(block.end(), reinterpret_cast<const char*>(&end), reinterpret_cast<const char*>(&end) + 4);
    auto made = std::make_unique<char[]>(block.size());
    std::memcpy(made.get(), block.data(), block.size());
    stored->blocks.push_back(std::move(made));
    block.clear();
  };
  while (at < size) {
    const size_t wanted = data[at++];
    const uint32_t n = static_cast<uint32_t>(std::min(wanted, size - at));
    block.insert(block.end(), reinterpret_cast<const char*>(&n), reinterpret_cast<const char*>(&n) + 4);
    block.insert(block.end(), data + at, data + at + n);
    at += n;
    if (++count % 3 == 0) close();
  }
  if (!block.empty() || stored->blocks.empty()) close();
  db::Rows rows(names, types, stored, count);
  size_t seen = 0;
  while (rows.Next()) {
    ++seen;
    for (size_t i = 0; i < columns; ++i) {
      int64_t i64;
      int i32;
      double real;
      std::string text;
      bool flag;
      platform::NullString nullText;
      platform::NullInt64 nullInt;
      platform::NullFloat64 nullReal;
      for (const db::ScanDest& dest : {db::ScanDest(&i64), db::ScanDest(&i32), db::ScanDest(&real),
                                       db::ScanDest(&text), db::ScanDest(&flag), db::ScanDest(&nullText),
                                       db::ScanDest(&nullInt), db::ScanDest(&nullReal), db::ScanDest()})
        (void)rows.ScanColumn(i, dest);
    }
  }
  if (seen != count) __builtin_trap();
  return 0;
}
