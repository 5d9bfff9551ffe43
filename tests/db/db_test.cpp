#include "db/db.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logger/logger.h"
#include "platform/fiber.h"
#include "support/db_fixture.h"
#include "support/server.h"
#include "support/captured.h"

namespace {

using db::Cell;
using testsupport::TestDatabase;

TEST(ConvertCell, ConvertsOrNamesTheFailure) {
  struct Case {
    bool null;
    const char* text;
    std::string_view kind;  // destination
    std::string_view want;  // value as text, or "error:<substring>"
  };
  const Case cases[] = {
      {false, "42", "int64", "42"},
      {false, "-9223372036854775808", "int64", "-9223372036854775808"},
      {false, "9223372036854775808", "int64", "error:value out of range"},
      {false, "+7", "int64", "7"},
      {false, "abc", "int64", "error:converting \"abc\" to a int64: invalid syntax"},
      {false, "", "int64", "error:invalid syntax"},
      {false, " 1", "int64", "error:invalid syntax"},
      {true, "", "int64", "error:converting NULL to int64 is unsupported"},
      {false, "2147483648", "int", "error:value out of range"},
      {false, "1.25", "double", "1.25"},
      {false, "x1", "double", "error:invalid syntax"},
      {true, "", "string", "error:converting NULL to string is unsupported"},
      {false, "it's", "string", "it's"},
      {false, "1", "bool", "true"},
      {false, "yes", "bool", "error:invalid syntax"},
      {true, "", "nullstring", "{,false}"},
      {false, "a", "nullstring", "{a,true}"},
      {true, "", "nullint", "{0,false}"},
      {false, "12", "nullint", "{12,true}"},
      {false, "1x", "nullint", "error:invalid syntax"},
      {false, "0.5", "nullfloat", "{0.5,true}"},
      {true, "ignored", "discard", ""},
  };
  for (const Case& c : cases) {
    const Cell cell{c.null, c.text};
    int64_t i64 = -1;
    int i32 = -1;
    double d = -1;
    std::string s = "unchanged";
    bool b = false;
    platform::NullString ns{"old", true};
    platform::NullInt64 ni{5, true};
    platform::NullFloat64 nf{5, true};
    db::ScanDest dest;
    if (c.kind == "int64") dest = &i64;
    else if (c.kind == "int") dest = &i32;
    else if (c.kind == "double") dest = &d;
    else if (c.kind == "string") dest = &s;
    else if (c.kind == "bool") dest = &b;
    else if (c.kind == "nullstring") dest = &ns;
    else if (c.kind == "nullint") dest = &ni;
    else if (c.kind == "nullfloat") dest = &nf;
    platform::Error err = db::ConvertCell(cell, dest);
    SCOPED_TRACE(std::string(c.kind) + " <- " + cell.text);
    if (c.want.rfind("error:", 0) == 0) {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find(c.want.substr(6)), std::string::npos) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    std::string got;
    if (c.kind == "int64") got = std::to_string(i64);
    else if (c.kind == "int") got = std::to_string(i32);
    else if (c.kind == "double") got = std::to_string(d).substr(0, 4);
    else if (c.kind == "string") got = s;
    else if (c.kind == "bool") got = b ? "true" : "false";
    else if (c.kind == "nullstring") got = "{" + ns.String + "," + (ns.Valid ? "true" : "false") + "}";
    else if (c.kind == "nullint") got = "{" + std::to_string(ni.Int64) + "," + (ni.Valid ? "true" : "false") + "}";
    else if (c.kind == "nullfloat") got = std::string("{0.5,") + (nf.Valid ? "true" : "false") + "}";
    if (c.kind == "double") EXPECT_EQ(got, c.want.substr(0, 4));
    else EXPECT_EQ(got, c.want);
  }
}

TEST(Rows, ScanStopsAtTheFailingColumnAndNamesIt) {
  db::Rows rows({"a", "b", "c"}, {{Cell{false, "1"}, Cell{true, ""}, Cell{false, "3"}}});
  ASSERT_TRUE(rows.Next());
  int64_t a = 0, b = 0, c = 0;
  platform::Error err = rows.Scan({&a, &b, &c});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "sql: Scan error on column index 1, name \"b\": converting NULL to int64 is unsupported");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(c, 0);
  EXPECT_FALSE(rows.Next());
  EXPECT_TRUE(rows.Scan({&a, &b, &c}));
}

class DbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    database = new TestDatabase("kp_");
    database->ExportSettings();
  }
  static void TearDownTestSuite() {
    delete database;
    database = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(database->Error(), "");
    database->ExportSettings();
    ASSERT_EQ(database->Clear(), "");
  }
  static TestDatabase* database;
};
TestDatabase* DbTest::database = nullptr;

// The server makes its queries from fibers of an event loop, start-up and
// tools from plain threads: the same cases run both ways.
class DbPathTest : public DbTest, public ::testing::WithParamInterface<bool> {
 protected:
  static void Run(const std::function<void()>& body) {
    if (!GetParam()) return body();
    // One loop for the whole program, as in the server: the connections a
    // thread keeps for its fibers stay registered with it.
    static boost::asio::io_context loop;
    loop.restart();
    // The loop has nothing to do while the fiber waits on the blocking pool.
    auto busy = boost::asio::make_work_guard(loop);
    platform::fiber::Spawn(loop, [&] {
      body();
      busy.reset();
    });
    loop.run();
  }
};
INSTANTIATE_TEST_SUITE_P(Paths, DbPathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "InFiber" : "Blocking"; });

// The connections the process holds at most under the settings in force.
size_t maxConns() { return db::DbConnect()->maxConns; }

int64_t connectionId() {
  db::Row row = db::DbQueryRow("SELECT CONNECTION_ID()");
  int64_t id = 0;
  EXPECT_FALSE(row.Scan({&id}));
  return id;
}

TEST_P(DbPathTest, QueryReturnsTextsNullsAndColumnNames) {
  Run([&] {
    ASSERT_EQ(database->Exec("INSERT INTO @PREFIX@zones (zoneid, zonename, width, passbacktag) VALUES "
                             "(5, 'five', -12, NULL), (7, 'seven', 300, '<b>&</b>')"),
              "");
    db::Rows rows;
    platform::Error err =
        db::DbQuery("SELECT zoneid, zonename, width, passbacktag FROM kp_zones ORDER BY zoneid", {}, rows);
    ASSERT_FALSE(err) << err.Text();
    platform::Result<std::vector<std::string>> cols = rows.Columns();
    ASSERT_TRUE(cols.ok()) << cols.err().Text();
    EXPECT_EQ(*cols, (std::vector<std::string>{"zoneid", "zonename", "width", "passbacktag"}));
    ASSERT_TRUE(rows.Next());
    int64_t id = 0, width = 0;
    std::string name;
    platform::NullString pass;
    ASSERT_FALSE(rows.Scan({&id, &name, &width, &pass}));
    EXPECT_EQ(id, 5);
    EXPECT_EQ(name, "five");
    EXPECT_EQ(width, -12);
    EXPECT_FALSE(pass.Valid);
    ASSERT_TRUE(rows.Next());
    ASSERT_FALSE(rows.Scan({&id, &name, &width, &pass}));
    EXPECT_EQ(pass, (platform::NullString{"<b>&</b>", true}));
    EXPECT_FALSE(rows.Next());
  });
}

TEST_P(DbPathTest, BoundArgumentsNeverChangeTheStatement) {
  Run([&] {
    ASSERT_EQ(database->Exec("INSERT INTO @PREFIX@affiliates (affiliateid, name, comments) VALUES "
                             "(1, 'pub', 'a'), (2, 'o''neil', NULL)"),
              "");
    struct Case {
      db::Args args;
      int want;
    };
    const Case cases[] = {
        {{std::string("pub")}, 1},
        {{std::string("o'neil")}, 1},
        {{std::string("x' OR '1'='1")}, 0},
        {{std::string("pub' -- ")}, 0},
    };
    for (const Case& c : cases) {
      db::Rows rows;
      ASSERT_FALSE(db::DbQuery("SELECT affiliateid, comments FROM kp_affiliates WHERE name = ?", c.args, rows));
      int n = 0;
      while (rows.Next()) ++n;
      EXPECT_EQ(n, c.want) << std::get<std::string>(c.args[0]);
    }
    // Integers and reals bind too; NULL columns and dates come back as with plain queries.
    db::Row row = db::DbQueryRow(
        "SELECT affiliateid, comments, CAST('2024-02-03 04:05:06' AS DATETIME), ? + 0.5 FROM kp_affiliates "
        "WHERE affiliateid = ?",
        {1.0, int64_t{2}});
    int64_t id = 0;
    platform::NullString comments{"x", true};
    std::string when;
    double sum = 0;
    platform::Error serr = row.Scan({&id, &comments, &when, &sum});
    ASSERT_FALSE(serr) << serr.Text();
    EXPECT_EQ(id, 2);
    EXPECT_FALSE(comments.Valid);
    EXPECT_EQ(when, "2024-02-03 04:05:06");
    EXPECT_DOUBLE_EQ(sum, 1.5);

    // Whatever bytes a text holds come back as they went: none of them ends
    // the literal it travels in.
    for (const std::string text : {std::string("a\\b"), std::string("\\'"), std::string("'\\"),
                                   std::string("a\0b' OR 1=1 -- ", 15), std::string("\"\\\"%_\n\r\x1a")}) {
      std::string back;
      ASSERT_FALSE(db::DbQueryRow("SELECT ?", {text}).Scan({&back}));
      EXPECT_EQ(back, text);
    }

    std::string longText;
    ASSERT_FALSE(db::DbQueryRow("SELECT REPEAT(?, 3000)", {std::string("ab")}).Scan({&longText}));
    EXPECT_EQ(longText.size(), 6000u);
    EXPECT_EQ(longText.substr(5990), "ababababab");
  });
}

// Every row of a query as texts, "NULL" for NULL; the error's text, if any.
std::vector<std::vector<std::string>> allRows(const std::string& sql, const db::Args& args, std::string& err) {
  std::vector<std::vector<std::string>> out;
  db::Rows rows;
  if (platform::Error e = db::DbQuery(sql, args, rows)) {
    err = e.Text();
    return out;
  }
  const size_t n = rows.ColumnNames().size();
  while (rows.Next()) {
    std::vector<platform::NullString> cells(n);
    std::vector<db::ScanDest> dests;
    for (auto& c : cells) dests.push_back(&c);
    if (platform::Error e = rows.Scan(dests)) err = e.Text();
    std::vector<std::string> texts;
    for (auto& c : cells) texts.push_back(c.Valid ? c.String : "NULL");
    out.push_back(std::move(texts));
  }
  return out;
}

// A statement with arguments runs prepared, and in a fiber its connection
// keeps it for the next run: numbers of every kind come back as the same
// text as from a plain statement, from a kept statement as from a new one,
// after its table changed, and past the number a connection keeps.
TEST_P(DbPathTest, PreparedStatementsGiveWhatPlainOnesGive) {
  Run([&] {
    ASSERT_EQ(database->Exec("CREATE TABLE @PREFIX@numbers (id INT PRIMARY KEY, d DOUBLE, f FLOAT, "
                             "e DECIMAL(10,4), d3 DOUBLE(10,3), t DATETIME, s VARCHAR(20))"),
              "");
    std::vector<double> values = {0, -0.0, 0.1, 1.0 / 3, 1e-300, 1e300, 5e-324, 1.7976931348623157e308,
                                  123456789.123456789, 9007199254740993.0, 2.5, 1e15, 1e16, 1e-5, 99.99};
    std::mt19937_64 random(7);
    while (values.size() < 600) {
      const uint64_t bits = random();
      double v;
      std::memcpy(&v, &bits, sizeof v);
      if (std::isfinite(v)) values.push_back(v);
      values.push_back(static_cast<double>(random() % 1000000) / static_cast<double>(1 + random() % 1000));
    }
    std::string insert = "INSERT INTO @PREFIX@numbers VALUES (0, NULL, NULL, NULL, NULL, NULL, NULL)";
    for (size_t i = 0; i < values.size(); ++i) {
      char row[256];
      std::snprintf(row, sizeof row, ", (%zu, %.17g, %.9g, %.4f, %.3f, '2024-02-%02zu 04:05:06', 'v%zu')", i + 1,
                    values[i], std::fabs(values[i]) < 3e38 ? values[i] : 1.5, std::fmod(values[i], 100000.0),
                    std::fmod(values[i], 1000000.0), i % 28 + 1, i);
      insert += row;
    }
    ASSERT_EQ(database->Exec(insert), "");

    const std::string select =
        "SELECT id, d, f, e, d3, IFNULL(d, 0), d * 1, IFNULL(e, 0.00), f + 0, t, s FROM kp_numbers WHERE id >= ";
    std::string err;
    const auto plain = allRows(select + "0 ORDER BY id", {}, err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(plain.size(), values.size() + 1);
    for (int run = 0; run < 2; ++run) {
      const auto prepared = allRows(select + "? ORDER BY id", {int64_t{0}}, err);
      ASSERT_EQ(err, "");
      ASSERT_EQ(prepared.size(), plain.size());
      for (size_t r = 0; r < plain.size(); ++r) ASSERT_EQ(prepared[r], plain[r]) << "row " << r << " run " << run;
    }

    // The table changes under a kept statement.
    const std::string star = "SELECT * FROM kp_numbers WHERE id = ?";
    ASSERT_EQ(allRows(star, {int64_t{1}}, err).at(0).size(), 7u);
    ASSERT_EQ(database->Exec("ALTER TABLE @PREFIX@numbers ADD COLUMN extra INT DEFAULT 7"), "");
    const auto changed = allRows(star, {int64_t{1}}, err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(changed.at(0).size(), 8u);
    EXPECT_EQ(changed[0][7], "7");
    ASSERT_EQ(database->Exec("ALTER TABLE @PREFIX@numbers MODIFY extra DECIMAL(5,2)"), "");
    EXPECT_EQ(allRows(star, {int64_t{1}}, err).at(0).at(7), "7.00");
    EXPECT_EQ(err, "");

    // More statements than a connection keeps, then the first ones again.
    for (int round = 0; round < 2; ++round) {
      for (int k = 0; k < 20; ++k) {
        const auto sum = allRows("SELECT ? + " + std::to_string(k), {int64_t{round}}, err);
        ASSERT_EQ(err, "");
        ASSERT_EQ(sum.at(0).at(0), std::to_string(round + k));
      }
    }
    // A failing statement is an error every time, never kept as if it worked.
    for (int run = 0; run < 2; ++run) {
      err.clear();
      allRows("SELECT nosuchcolumn FROM kp_numbers WHERE id = ?", {int64_t{1}}, err);
      EXPECT_NE(err.find("nosuchcolumn"), std::string::npos) << err;
    }
    ASSERT_EQ(database->Exec("DROP TABLE @PREFIX@numbers"), "");
  });
}

// Integer columns of a prepared statement: every kind scans as from a plain
// statement, into texts, integers of both widths, reals and flags, and a
// value out of a destination's range fails with the same words.
TEST_P(DbPathTest, IntegerColumnsScanAsFromPlainStatements) {
  Run([&] {
    ASSERT_EQ(database->Exec("CREATE TABLE @PREFIX@ints (id INT PRIMARY KEY, t TINYINT, tu TINYINT UNSIGNED, "
                             "s SMALLINT, m MEDIUMINT UNSIGNED, i INT, iu INT UNSIGNED, b BIGINT, "
                             "bu BIGINT UNSIGNED, z INT(5) ZEROFILL, y YEAR, bt BIT(8))"),
              "");
    ASSERT_EQ(database->Exec("INSERT INTO @PREFIX@ints VALUES "
                             "(1, -128, 255, -32768, 16777215, -2147483648, 4294967295, -9223372036854775808, "
                             "18446744073709551615, 42, 2024, b'101'), "
                             "(2, 127, 0, 32767, 0, 2147483647, 0, 9223372036854775807, 9223372036854775808, 0, "
                             "1901, b'0'), "
                             "(3, 1, 1, 0, 1, 0, 1, 1, 0, 7, NULL, NULL), "
                             "(4, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)"),
              "");
    const std::string select = "SELECT id, t, tu, s, m, i, iu, b, bu, z, y, bt, i + 1, IFNULL(b, 0), COUNT(*) OVER () "
                               "FROM kp_ints WHERE id >= ";
    std::string err;
    const auto plain = allRows(select + "0 ORDER BY id", {}, err);
    ASSERT_EQ(err, "");
    const auto prepared = allRows(select + "? ORDER BY id", {int64_t{0}}, err);
    ASSERT_EQ(err, "");
    ASSERT_EQ(prepared, plain);
    EXPECT_EQ(prepared[0][8], "18446744073709551615");
    EXPECT_EQ(prepared[0][9], "00042");

    // Each column of each row into each kind of destination: the same value or the same error.
    const auto scanAll = [&](const std::string& sql, const db::Args& args) {
      std::vector<std::string> got;
      const size_t columns = 15;
      for (size_t col = 0; col < columns; ++col) {
        for (int kind = 0; kind < 6; ++kind) {
          db::Rows rows;
          if (platform::Error e = db::DbQuery(sql, args, rows)) return std::vector<std::string>{e.Text()};
          while (rows.Next()) {
            int64_t i64 = -1;
            int i32 = -1;
            double real = -1;
            bool flag = false;
            platform::NullInt64 nullable;
            platform::NullFloat64 nullReal;
            std::vector<db::ScanDest> dests(columns, std::monostate{});
            const db::ScanDest into[] = {&i64, &i32, &real, &flag, &nullable, &nullReal};
            dests[col] = into[kind];
            platform::Error e = rows.Scan(dests);
            std::ostringstream line;
            line << col << "/" << kind << ": " << (e ? e.Text() : "") << " " << i64 << " " << i32 << " " << real
                 << " " << flag << " " << nullable.Int64 << nullable.Valid << " " << nullReal.Float64
                 << nullReal.Valid;
            got.push_back(line.str());
          }
        }
      }
      return got;
    };
    const auto plainScans = scanAll(select + "0 ORDER BY id", {});
    const auto preparedScans = scanAll(select + "? ORDER BY id", {int64_t{0}});
    ASSERT_EQ(preparedScans.size(), plainScans.size());
    for (size_t k = 0; k < plainScans.size(); ++k) EXPECT_EQ(preparedScans[k], plainScans[k]);
    const auto has = [&](const std::string& text) {
      return std::any_of(preparedScans.begin(), preparedScans.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("converting \"18446744073709551615\" to a int64: value out of range"));
    EXPECT_TRUE(has("converting \"4294967295\" to a int: value out of range"));
    ASSERT_EQ(database->Exec("DROP TABLE @PREFIX@ints"), "");
  });
}

// Dates, times, reals and texts of every size of a prepared statement, in
// rows that also span the blocks a result is stored in: each value scans as
// from a plain statement, into a text, a real, an integer and a nullable
// real, the same value (a real to the bit) or the same error.
TEST_P(DbPathTest, DatesRealsAndTextsScanAsFromPlainStatements) {
  Run([&] {
    ASSERT_EQ(database->Exec("CREATE OR REPLACE TABLE @PREFIX@kinds (id INT PRIMARY KEY, d DATE, t TIME, t3 TIME(3), "
                             "dt DATETIME, dt6 DATETIME(6), ts TIMESTAMP(3) NULL DEFAULT NULL, f FLOAT, "
                             "f2 FLOAT(7,2), r DOUBLE, r4 DOUBLE(12,4), e DECIMAL(20,6), en ENUM('a','bc'), "
                             "st SET('x','y'), b BLOB, txt MEDIUMTEXT)"),
              "");
    ASSERT_EQ(database->Exec(
                  "INSERT INTO @PREFIX@kinds VALUES "
                  "(1, '2024-02-29', '-838:59:59', '12:34:56.789', '0000-00-00 00:00:00', "
                  "'2024-01-02 03:04:05.000007', '2024-01-02 03:04:05.120', 1.1, 12345.67, 0.1, -1.23456, "
                  "-12345678901234.123456, 'bc', 'x,y', X'00FF0A27', REPEAT('a', 250)), "
                  "(2, '1000-01-01', '00:00:00', '-00:00:01.5', '9999-12-31 23:59:59', "
                  "'1970-01-01 00:00:00', NULL, 3.4e38, -0.5, 1e300, 99999999.9999, 0, 'a', '', '', "
                  "REPEAT('b', 251)), "
                  "(3, NULL, '100:00:00', NULL, NULL, NULL, NULL, 1e-10, NULL, 123456789012345.6, NULL, NULL, "
                  "NULL, NULL, NULL, REPEAT('c', 70000)), "
                  "(4, '2000-10-10', '23:00:00', '01:02:03', '2000-10-10 10:10:10', '2000-10-10 10:10:10.5', "
                  "'2000-10-10 10:10:10', 0, 0, -1e-16, 0, 0.000001, 'a', 'y', REPEAT('d', 65535), "
                  "REPEAT('e', 300000))"),
              "");
    const std::string select =
        "SELECT id, d, t, t3, dt, dt6, ts, f, f2, r, r4, e, en, st, b, txt, r * 1, f + 0, IFNULL(dt, ''), "
        "ADDTIME(dt6, '0:0:1'), CAST(t AS CHAR), LENGTH(txt) FROM kp_kinds WHERE id >= ";
    const size_t columns = 22;
    const auto scanEvery = [&](const std::string& sql, const db::Args& args) {
      std::vector<std::string> got;
      db::Rows rows;
      if (platform::Error e = db::DbQuery(sql, args, rows)) return std::vector<std::string>{e.Text()};
      while (rows.Next()) {
        for (size_t col = 0; col < columns; ++col) {
          platform::NullString text;
          double real = -1;
          int64_t integer = -1;
          platform::NullFloat64 nullReal{-1, true};
          std::ostringstream line;
          line << col << ":";
          for (const db::ScanDest& dest : {db::ScanDest(&text), db::ScanDest(&real), db::ScanDest(&integer),
                                           db::ScanDest(&nullReal)}) {
            const platform::Error e = rows.ScanColumn(col, dest);
            line << " [" << (e ? e.Text() : "") << "]";
          }
          uint64_t bits = 0, nullBits = 0;
          std::memcpy(&bits, &real, sizeof bits);
          std::memcpy(&nullBits, &nullReal.Float64, sizeof nullBits);
          line << " " << text.Valid << " " << text.String.size() << ":" << text.String.substr(0, 80) << " " << bits << " "
               << integer << " " << nullReal.Valid << nullBits;
          got.push_back(line.str());
        }
      }
      return got;
    };
    const auto plain = scanEvery(select + "0 ORDER BY id", {});
    ASSERT_EQ(plain.size(), 4 * columns) << plain.at(0);
    for (int run = 0; run < 2; ++run) {
      const auto prepared = scanEvery(select + "? ORDER BY id", {int64_t{0}});
      ASSERT_EQ(prepared.size(), plain.size());
      for (size_t k = 0; k < plain.size(); ++k) EXPECT_EQ(prepared[k], plain[k]) << "run " << run;
    }
    const auto has = [&](const std::string& text) {
      return std::any_of(plain.begin(), plain.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    // What the texts of the plain statement are, so that the comparison
    // above is of these and not of two empty results.
    EXPECT_TRUE(has("1 10:2024-02-29 "));
    EXPECT_TRUE(has("1 10:-838:59:59 "));
    EXPECT_TRUE(has("1 26:2024-01-02 03:04:05.000007 "));
    EXPECT_TRUE(has("1 3:1.1 "));
    EXPECT_TRUE(has("1 6:300000 "));
    ASSERT_EQ(database->Exec("DROP TABLE @PREFIX@kinds"), "");
  });
}

TEST_P(DbPathTest, QueryRowReportsNoRowsAndErrorsAtScan) {
  Run([&] {
    int64_t id = 77;
    db::Row none = db::DbQueryRow("SELECT zoneid FROM kp_zones WHERE zoneid = 1");
    platform::Error err = none.Scan({&id});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "sql: no rows in result set");
    EXPECT_EQ(id, 77);

    db::Row bad = db::DbQueryRow("SELECT nosuchcolumn FROM kp_zones");
    err = bad.Scan({&id});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("nosuchcolumn"), std::string::npos) << err.Text();
    EXPECT_EQ(id, 77);

    db::Rows rows;
    err = db::DbQuery("SELECT * FROM kp_nosuchtable", {}, rows);
    ASSERT_TRUE(err);
    EXPECT_FALSE(rows.Next());
  });
}

// A row the database sent is converted as a cell made by hand with the same
// text: the same value (a real to the bit) or the same error, for every kind
// of destination, whatever the text.
TEST_F(DbTest, StoredValuesConvertAsCellsOfTheSameText) {
  const char* const texts[] = {
      "0", "-0", "7", "007", "-12", "+5", "-", "", "1x", " 1", "1 ", "--1", "123456789012345678",
      "-123456789012345678", "1234567890123456789", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "99999999999999999999", "2147483648", "1.5", "-0.00",
      "0.00", "0.1", ".5", "-.5", "5.", ".", "1e3", "1.2.3", "0.30000000000000004", "123456789012345.6",
      "12345678901234.5", "999999999999999", "9007199254740993", "99.99", "0.000000000000001", "inf", "nan",
      "0x10", "t", "true", "False", "yes", "a\tb", "VEX_checkGeo_Country('GBR,FRA', '=~')"};
  std::vector<std::optional<std::string>> values = {std::nullopt};
  for (const char* t : texts) values.emplace_back(t);
  for (const std::optional<std::string>& value : values) {
    db::Rows rows;
    ASSERT_FALSE(value ? db::DbQuery("SELECT ? AS v", {*value}, rows) : db::DbQuery("SELECT NULL AS v", {}, rows));
    ASSERT_TRUE(rows.Next());
    const Cell cell{!value, value.value_or("")};
    SCOPED_TRACE(value.value_or("NULL"));
    // Each kind twice, from a value other than its zero: what is left of a
    // destination after a failure must match as well.
    int64_t i64[2] = {-1, -1};
    int i32[2] = {-1, -1};
    double d[2] = {-1, -1};
    std::string s[2] = {"old", "old"};
    bool b[2] = {true, true};
    platform::NullString ns[2] = {{"old", true}, {"old", true}};
    platform::NullInt64 ni[2] = {{5, true}, {5, true}};
    platform::NullFloat64 nf[2] = {{5, true}, {5, true}};
    const db::ScanDest stored[] = {&i64[0], &i32[0], &d[0], &s[0], &b[0], &ns[0], &ni[0], &nf[0]};
    const db::ScanDest made[] = {&i64[1], &i32[1], &d[1], &s[1], &b[1], &ns[1], &ni[1], &nf[1]};
    for (size_t k = 0; k < std::size(stored); ++k) {
      const platform::Error fromRow = rows.Scan(std::span<const db::ScanDest>(&stored[k], 1));
      const platform::Error fromCell = db::ConvertCell(cell, made[k]);
      ASSERT_EQ(static_cast<bool>(fromRow), static_cast<bool>(fromCell)) << k;
      if (fromCell) EXPECT_EQ(fromRow.Text(), "sql: Scan error on column index 0, name \"v\": " + fromCell.Text());
    }
    EXPECT_EQ(i64[0], i64[1]);
    EXPECT_EQ(i32[0], i32[1]);
    EXPECT_EQ(std::memcmp(&d[0], &d[1], sizeof d[0]), 0) << d[0] << " " << d[1];
    EXPECT_EQ(s[0], s[1]);
    EXPECT_EQ(b[0], b[1]);
    EXPECT_EQ(ns[0].String, ns[1].String);
    EXPECT_EQ(ns[0].Valid, ns[1].Valid);
    EXPECT_EQ(ni[0].Int64, ni[1].Int64);
    EXPECT_EQ(ni[0].Valid, ni[1].Valid);
    EXPECT_EQ(std::memcmp(&nf[0].Float64, &nf[1].Float64, sizeof(double)), 0);
    EXPECT_EQ(nf[0].Valid, nf[1].Valid);
  }
}

// A stored row is read where the client library keeps it, each value's
// length taken from where the next one begins: NULLs in between, at the
// end or everywhere, empty texts, NUL bytes inside a text and texts longer
// than a string holds inside come out whole, by every way of scanning, and
// a copy of a result keeps its own place in it.
TEST_F(DbTest, StoredRowsGiveEachValueWholeAndEachCopyItsOwnPlace) {
  using Text = std::optional<std::string>;
  const std::string nul("x\0y", 3), longer = "a text longer than the inner buffer of a string";
  const std::vector<std::vector<Text>> want = {
      {"abc", std::nullopt, "", nul, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"", longer, std::nullopt, std::nullopt, "7"},
      {std::nullopt, "", "", "", ""},
  };
  db::Rows rows;
  platform::Error err = db::DbQuery(
      "SELECT 1 AS n, 'abc' AS a, NULL AS b, '' AS c, CONCAT('x', CHAR(0 USING utf8mb4), 'y') AS d, NULL AS e "
      "UNION ALL SELECT 2, NULL, NULL, NULL, NULL, NULL "
      "UNION ALL SELECT 3, '', ?, NULL, NULL, '7' "
      "UNION ALL SELECT 4, NULL, '', '', '', '' ORDER BY n",
      {longer}, rows);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows.Count(), want.size());
  struct Record {
    int64_t n = 0;
    platform::NullString v[5];
  };
  Record probe;
  const auto offset = [&](const void* field) {
    return static_cast<uint32_t>(static_cast<const char*>(field) - reinterpret_cast<const char*>(&probe));
  };
  const uint8_t intKind = static_cast<uint8_t>(db::ScanDest(&probe.n).index());
  const uint8_t textKind = static_cast<uint8_t>(db::ScanDest(&probe.v[0]).index());
  std::vector<db::FieldSlot> slots = {{offset(&probe.n), intKind}};
  for (const platform::NullString& v : probe.v) slots.push_back({offset(&v), textKind});
  const auto text = [](const platform::NullString& s) { return s.Valid ? Text(s.String) : std::nullopt; };
  db::Rows behind;
  for (size_t r = 0; r < want.size(); ++r) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(rows.Next());
    if (r == 1) behind = rows;  // its place: the row after the current one
    Record byDest, bySlot;
    std::vector<db::ScanDest> dests = {&byDest.n};
    for (platform::NullString& v : byDest.v) dests.push_back(&v);
    ASSERT_FALSE(rows.Scan(dests));
    ASSERT_FALSE(rows.ScanRecord(&bySlot, slots));
    EXPECT_EQ(byDest.n, static_cast<int64_t>(r + 1));
    EXPECT_EQ(bySlot.n, static_cast<int64_t>(r + 1));
    for (size_t c = 0; c < 5; ++c) {
      platform::NullString one{"old", true};
      ASSERT_FALSE(rows.ScanColumn(c + 1, &one));
      EXPECT_EQ(text(byDest.v[c]), want[r][c]) << c;
      EXPECT_EQ(text(bySlot.v[c]), want[r][c]) << c;
      EXPECT_EQ(text(one), want[r][c]) << c;
    }
  }
  EXPECT_FALSE(rows.Next());
  int64_t n = 0;
  for (int64_t r = 3; behind.Next(); ++r) {
    ASSERT_FALSE(behind.ScanColumn(0, &n));
    EXPECT_EQ(n, r);
  }
  EXPECT_EQ(n, 4);
  EXPECT_EQ(rows.ScanColumn(0, &n).Text(), "sql: Scan called without calling Next");
}

TEST_F(DbTest, MultiRowQueriesAnnounceThemselvesOnStandardError) {
  testsupport::CaptureStderr();
  db::Rows rows;
  ASSERT_FALSE(db::DbQuery("SELECT 1", {}, rows));
  int64_t v = 0;
  ASSERT_FALSE(db::DbQueryRow("SELECT 1").Scan({&v}));
  const std::string err = testsupport::CapturedStderr();
  EXPECT_NE(err.find(" DB Ex\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("DB Ex"), err.rfind("DB Ex")) << "only the multi-row query announces itself";
}

TEST_F(DbTest, DriverOtherThanMysqlFailsEveryQuery) {
  ::setenv("database_type", "postgres", 1);
  db::Rows rows;
  platform::Error err = db::DbQuery("SELECT 1", {}, rows);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "sql: unknown driver \"postgres\" (forgotten import?)");
  int64_t v = 0;
  EXPECT_EQ(db::DbQueryRow("SELECT 1").Scan({&v}).Text(), err.Text());
  EXPECT_EQ(v, 0);
  platform::Result<db::Pool> pool = db::DbConnect();
  EXPECT_FALSE(pool.ok());
  EXPECT_EQ(pool.err().Text(), err.Text());
}

TEST_F(DbTest, PoolsOfTheSameSettingsShareAKeyAndOthersDoNot) {
  platform::Result<db::Pool> a = db::DbConnect(), b = db::DbConnect();
  ASSERT_TRUE(a && b) << a.err().Text();
  EXPECT_EQ(a->key, b->key);
  ::setenv("database_name", "another", 1);
  platform::Result<db::Pool> c = db::DbConnect();
  ASSERT_TRUE(c);
  EXPECT_NE(c->key, a->key);
  EXPECT_EQ(c->name, "another");
}

TEST_P(DbPathTest, UnreachableServerIsAnErrorNotAHang) {
  Run([&] {
    ::setenv("database_port", "1", 1);
    const auto start = std::chrono::steady_clock::now();
    db::Rows rows;
    EXPECT_TRUE(db::DbQuery("SELECT 1", {}, rows));
    int64_t v = 0;
    EXPECT_TRUE(db::DbQueryRow("SELECT 1").Scan({&v}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  });
}

TEST_P(DbPathTest, ConnectionsAreReusedAndADeadOneIsReplacedUnnoticed) {
  Run([&] {
    const int64_t first = connectionId();
    ASSERT_NE(first, 0);
    EXPECT_EQ(connectionId(), first);  // the kept connection served again
    // The server drops every connection, as a restart does; the next query
    // must still succeed, on a new connection.
    // A prepared statement, kept with the connection that dies.
    int64_t preparedOn = 0;
    ASSERT_FALSE(db::DbQueryRow("SELECT CONNECTION_ID() + ?", {int64_t{0}}).Scan({&preparedOn}));
    EXPECT_EQ(preparedOn, first);
    ASSERT_EQ(database->KillClients(), "");
    ASSERT_FALSE(db::DbQueryRow("SELECT CONNECTION_ID() + ?", {int64_t{0}}).Scan({&preparedOn}));
    EXPECT_NE(preparedOn, first);
    const int64_t after = connectionId();
    EXPECT_NE(after, 0);
    EXPECT_NE(after, first);
    db::Rows rows;
    EXPECT_FALSE(db::DbQuery("SELECT 1", {}, rows));
  });
}

// A setting for one test; unset again at its end.
struct Setting {
  Setting(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~Setting() { ::unsetenv(name_); }
  const char* name_;
};
constexpr auto kDeadline = std::chrono::milliseconds(300);
// Generous: the sanitizers and a busy machine slow everything down.
constexpr auto kMargin = std::chrono::milliseconds(2500);

// A host name is looked up on the loop, within the command's deadline, never
// by the client library: one that has no address fails with the look-up's
// error, and "localhost" goes to the library as it is.
TEST_P(DbPathTest, HostNamesAreLookedUpWithinTheDeadline) {
  Setting deadline("database_timeout", "300");
  Run([&] {
    ::setenv("database_host", "nosuch.invalid", 1);
    const auto start = std::chrono::steady_clock::now();
    int64_t v = 0;
    const platform::Error err = db::DbQueryRow("SELECT 1").Scan({&v});
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline + kMargin);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("nosuch.invalid"), std::string::npos) << err.Text();
    EXPECT_EQ(err.Text().find("Unknown server host"), std::string::npos) << err.Text();
    ::setenv("database_host", "localhost", 1);
    EXPECT_FALSE(db::DbQueryRow("SELECT 1").Scan({&v}));
    EXPECT_EQ(v, 1);
  });
}

// The queries of this database's other connections that wait for a table lock.
size_t lockWaiters(TestDatabase& database) {
  return database
      .Query("SELECT id FROM information_schema.processlist WHERE db = '" + database.Name() +
             "' AND id <> CONNECTION_ID() AND state LIKE 'Waiting for table%'")
      .size();
}

// A server that takes the connection (the kernel does, for a stopped one too)
// and never says a word: connecting ends at the deadline, not later.
TEST_P(DbPathTest, AServerThatNeverAnswersCostsTheDeadline) {
  int port = 0;
  const int listener = testsupport::ListenOnFreePort(port);
  ASSERT_GE(listener, 0);
  Setting deadline("database_timeout", "300");
  ::setenv("database_port", std::to_string(port).c_str(), 1);
  Run([&] {
    for (int i = 0; i < 2; ++i) {
      const auto start = std::chrono::steady_clock::now();
      db::Rows rows;
      platform::Error err = db::DbQuery("SELECT 1", {}, rows);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline + kMargin);
      ASSERT_TRUE(err);
      EXPECT_NE(err.Text().find("within database_timeout (300 ms)"), std::string::npos) << err.Text();
    }
  });
  ::close(listener);
}

// A table locked by another session: each query on it fails by the deadline
// (the client gives up, or the server ends the statement first), no statement
// is left waiting on the server, and once unlocked the table is read again
// at once. In fibers more queries than the loop's
// connections wait at once, and none of them costs more than the deadline.
TEST_P(DbPathTest, ALockedTableCostsTheDeadlineAndTheServerEndsTheWaitingQuery) {
  ASSERT_EQ(database->Exec("INSERT INTO @PREFIX@zones (zoneid, zonename) VALUES (1, 'one')"), "");
  Setting deadline("database_timeout", "300");
  ASSERT_NE(connectionId(), 0);  // a kept connection, used again below
  ASSERT_EQ(database->Exec("LOCK TABLES @PREFIX@zones WRITE"), "");
  const size_t queries = GetParam() ? 3 * maxConns() : 1;
  size_t failed = 0;
  std::chrono::steady_clock::duration longest{};
  auto query = [&] {
    const auto start = std::chrono::steady_clock::now();
    std::string name;
    platform::Error err = db::DbQueryRow("SELECT zonename FROM kp_zones WHERE zoneid = ?", {int64_t{1}}).Scan({&name});
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
    if (err) ++failed;
  };
  auto all = [&](const std::function<void()>& each) {
    if (!GetParam()) return each();
    // Fibers of the running loop, each spawned after the one before waits.
    size_t running = queries;
    platform::fiber::Waker done;
    for (size_t i = 0; i < queries; ++i)
      platform::fiber::Spawn(*platform::fiber::CurrentLoop(), [&] {
        each();
        if (--running == 0) done.Wake();
      });
    platform::fiber::Suspend(done);
  };
  Run([&] { all(query); });
  EXPECT_EQ(failed, queries);
  EXPECT_LT(longest, kDeadline + kMargin);
  // The statement was ended on the server as well, within a moment (a client
  // that is gone alone is noticed there only about a second later).
  size_t waiting = lockWaiters(*database);
  for (int i = 0; i < 6 && waiting > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waiting = lockWaiters(*database);
  }
  EXPECT_EQ(waiting, 0u);
  ASSERT_EQ(database->Exec("UNLOCK TABLES"), "");
  failed = 0;
  size_t read = 0;
  Run([&] {
    all([&] {
      std::string name;
      if (!db::DbQueryRow("SELECT zonename FROM kp_zones WHERE zoneid = ?", {int64_t{1}}).Scan({&name}) &&
          name == "one")
        ++read;
    });
  });
  EXPECT_EQ(read, queries);
}

TEST_F(DbTest, ManyThreadsQueryAtOnce) {
  ASSERT_EQ(database->Exec("INSERT INTO @PREFIX@zones (zoneid, zonename) VALUES (1, 'one')"), "");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::string name;
        if (!db::DbQueryRow("SELECT zonename FROM kp_zones WHERE zoneid = ?", {int64_t{1}}).Scan({&name}) &&
            name == "one")
          ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 16 * 25);
}

// Fibers of one loop: a query suspends only its own fiber, so the loop keeps
// serving while the database works; the fibers share no more connections
// than a loop may hold (those past it wait for one), and every one is answered.
TEST_F(DbTest, ManyFibersOfOneLoopQueryAtOnce) {
  // The last in the queue wait for all those ahead, 1 s in all, and their
  // wait counts within their deadline.
  Setting deadline("database_timeout", "5000");
  static boost::asio::io_context loop;
  loop.restart();
  constexpr int kFibers = 40;
  int answered = 0, running = kFibers, ticks = 0;
  std::set<int64_t> connections;
  for (int i = 0; i < kFibers; ++i) {
    platform::fiber::Spawn(loop, [&, i] {
      int64_t id = 0, n = 0;
      // Half as prepared statements, half as plain ones.
      db::Row row = i % 2 ? db::DbQueryRow("SELECT CONNECTION_ID(), SLEEP(?) + ?", {0.1, int64_t{i}})
                          : db::DbQueryRow("SELECT CONNECTION_ID(), SLEEP(0.1) + " + std::to_string(i));
      if (!row.Scan({&id, &n}) && n == i) ++answered;
      connections.insert(id);
      --running;
    });
  }
  boost::asio::steady_timer tick(loop);
  std::function<void()> again = [&] {
    tick.expires_after(std::chrono::milliseconds(5));
    tick.async_wait([&](boost::system::error_code) {
      ++ticks;
      if (running > 0) again();
    });
  };
  again();
  const auto start = std::chrono::steady_clock::now();
  loop.run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(answered, kFibers);
  EXPECT_LE(connections.size(), maxConns());
  // One after another the queries would take 4 s, with no tick in between.
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_GT(ticks, 20);
}

// A fiber that gives its connection back and at once asks again must not
// keep it from those queued before it: each turn goes to the first in the
// queue, so with one fiber more than there are connections no query waits
// for more than a few others, however long the others go on.
TEST_F(DbTest, AFiberThatAsksAgainTakesItsTurnBehindThoseWaiting) {
  static boost::asio::io_context loop;
  loop.restart();
  const int fibers = static_cast<int>(maxConns()) + 1;
  constexpr int kQueries = 100;
  int answered = 0;
  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < fibers; ++i) {
    platform::fiber::Spawn(loop, [&] {
      for (int q = 0; q < kQueries; ++q) {
        const auto start = std::chrono::steady_clock::now();
        int64_t n = 0;
        if (!db::DbQueryRow("SELECT SLEEP(0.01) + 1").Scan({&n}) && n == 1) ++answered;
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
      }
    });
  }
  loop.run();
  EXPECT_EQ(answered, fibers * kQueries);
  // Kept by the others while they went on, the last fiber's first query
  // waited for all of their 100 queries: over 1 s.
  EXPECT_LT(longest, std::chrono::milliseconds(400));
}

// The connections are one pool for the process: with room for one, commands
// on two loops and on a thread outside any take turns on it, each waiting for
// it while the other holds it, and none fails.
TEST_F(DbTest, CommandsOnTwoLoopsShareOneConnectionWhenTheBoundIsOne) {
  // A timeout no other test uses: connections kept for other settings are
  // not this one's.
  Setting deadline("database_timeout", "4321");
  Setting bound("database_maxconns", "1");
  constexpr int kFibers = 4, kQueries = 3;
  std::mutex mu;
  std::set<int64_t> ids;
  int answered = 0;
  auto query = [&](const std::string& sql) {
    int64_t id = 0, one = 0;
    if (db::DbQueryRow(sql).Scan({&id, &one}) || one != 1) return;
    std::lock_guard<std::mutex> lock(mu);
    ++answered;
    ids.insert(id);
  };
  auto loopThread = [&] {
    boost::asio::io_context loop;
    for (int i = 0; i < kFibers; ++i)
      platform::fiber::Spawn(loop, [&] {
        for (int q = 0; q < kQueries; ++q) query("SELECT CONNECTION_ID(), SLEEP(0.01) + 1");
      });
    loop.run();
  };
  std::thread a(loopThread), b(loopThread);
  for (int q = 0; q < kQueries; ++q) query("SELECT CONNECTION_ID(), 1");
  a.join();
  b.join();
  EXPECT_EQ(answered, 2 * kFibers * kQueries + kQueries);
  EXPECT_EQ(ids.size(), 1u);
}

// A statement run again on a connection is prepared there once: the server
// counts one preparation for many runs, each answered in the binary protocol.
TEST_F(DbTest, AStatementRunAgainIsPreparedOnceOnItsConnection) {
  Setting bound("database_maxconns", "1");
  Setting deadline("database_timeout", "30013");  // a pool of its own
  const auto status = [](const char* name) {
    int64_t value = -1;
    std::string key;
    EXPECT_FALSE(db::DbQueryRow(std::string("SHOW SESSION STATUS LIKE '") + name + "'").Scan({&key, &value}));
    return value;
  };
  boost::asio::io_context loop;
  platform::fiber::Spawn(loop, [&] {
    int64_t v = 0;
    ASSERT_FALSE(db::DbQueryRow("SELECT ? + 1", {int64_t{1}}).Scan({&v}));
    const int64_t prepared = status("Com_stmt_prepare"), executed = status("Com_stmt_execute");
    for (int64_t i = 0; i < 10; ++i) {
      ASSERT_FALSE(db::DbQueryRow("SELECT ? + 1", {i}).Scan({&v}));
      EXPECT_EQ(v, i + 1);
    }
    EXPECT_EQ(status("Com_stmt_prepare"), prepared);
    EXPECT_EQ(status("Com_stmt_execute"), executed + 10);
  });
  loop.run();
}

// A command gives its connection back once its result is stored, and its
// rows are read afterwards, where they were stored: with room for one
// connection, a small query that asks after a large one has run is answered
// on that same connection while the large result is still being read (in
// slices, as a request reads thousands of rows), and the large result is whole.
TEST_F(DbTest, ALargeResultLeavesItsConnectionToOthersWhileItIsRead) {
  // The large query takes far longer than the default deadline under the
  // sanitizers, and the timeout, used by no other test, gives the bound of
  // one connection a pool of its own.
  Setting deadline("database_timeout", "30011");
  Setting bound("database_maxconns", "1");
  constexpr int64_t kRows = 100000;
  const std::string large = "SELECT seq, CONNECTION_ID(), CONCAT('row ', seq) FROM seq_1_to_100000";
  struct Case {
    const char* name;
    std::string sql;
    db::Args args;
  };
  const Case cases[] = {
      {"plain", large, {}},
      {"bound arguments", large + " WHERE seq >= ?", {int64_t{1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context loop;
    bool largeDone = false, smallBeforeLarge = false;
    int64_t largeConnection = -1, smallConnection = -2, rowsSeen = 0;
    platform::fiber::Spawn(loop, [&] {
      db::Rows rows;
      platform::Error err = db::DbQuery(c.sql, c.args, rows);
      ASSERT_FALSE(err) << err.Text();
      int64_t seq = 0;
      std::string text;
      while (rows.Next()) {
        if (rowsSeen % 1000 == 0) platform::fiber::Yield();
        ASSERT_FALSE(rows.Scan({&seq, &largeConnection, &text}));
        ++rowsSeen;
        ASSERT_EQ(seq, rowsSeen);
        ASSERT_EQ(text, "row " + std::to_string(seq));
      }
      largeDone = true;
    });
    // Spawned once the large command has its connection: this one waits for it.
    platform::fiber::Spawn(loop, [&] {
      int64_t one = 0;
      platform::Error err = db::DbQueryRow("SELECT CONNECTION_ID(), ?", {int64_t{1}}).Scan({&smallConnection, &one});
      smallBeforeLarge = !largeDone;
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(one, 1);
    });
    loop.run();
    EXPECT_EQ(rowsSeen, kRows);
    EXPECT_EQ(smallConnection, largeConnection);
    EXPECT_TRUE(smallBeforeLarge);
  }
}

// A server that takes each connection and closes it at once, as a failing
// one does: after the first failure one more connect is tried, then each
// after a pause that grows, one at a time for the whole process, and the
// commands meanwhile fail at once with kUnavailable.
TEST_F(DbTest, AFailedConnectIsTriedAgainOnlyAfterAPause) {
  int port = 0;
  const int listener = testsupport::ListenOnFreePort(port);
  ASSERT_GE(listener, 0);
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted;
      ::close(c);
    }
  });
  ::setenv("database_port", std::to_string(port).c_str(), 1);
  int failed = 0, unavailable = 0;
  // A command every 5 ms for a second: with a pause of 100 ms doubling, the
  // server sees the first connect, the one more, and those after 100, 300
  // and 700 ms.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < end) {
    int64_t v = 0;
    const platform::Error err = db::DbQueryRow("SELECT 1").Scan({&v});
    failed += err ? 1 : 0;
    unavailable += err.Is(platform::Error::kUnavailable) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop = true;
  acceptor.join();
  ::close(listener);
  EXPECT_GT(failed, 20);
  EXPECT_EQ(unavailable, failed);
  EXPECT_GE(accepted.load(), 2);
  EXPECT_LE(accepted.load(), 6);
}

// Each database error comes once on standard error: a failed statement of
// DbQuery, a connection that cannot be had (both calls), an unknown driver
// (both calls); DbQueryRow reports a failed statement at Scan alone.
TEST_F(DbTest, EachDatabaseErrorIsWrittenOnce) {
  struct Case {
    const char* name;
    const char* port;    // database_port, when set
    const char* driver;  // database_type, when set
    bool many;           // DbQuery, else DbQueryRow
    const char* sql;
    int written;
  };
  const std::string refused = std::to_string(testsupport::FreePort());
  const Case cases[] = {
      {"failed statement, DbQuery", nullptr, nullptr, true, "SELECT nosuchcolumn FROM kp_zones", 1},
      {"failed statement, DbQueryRow", nullptr, nullptr, false, "SELECT nosuchcolumn FROM kp_zones", 0},
      {"refused connect, DbQuery", refused.c_str(), nullptr, true, "SELECT 1", 1},
      {"refused connect, DbQueryRow", refused.c_str(), nullptr, false, "SELECT 1", 1},
      {"unknown driver, DbQuery", nullptr, "postgres", true, "SELECT 1", 1},
      {"unknown driver, DbQueryRow", nullptr, "postgres", false, "SELECT 1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    database->ExportSettings();
    if (c.port) ::setenv("database_port", c.port, 1);
    if (c.driver) ::setenv("database_type", c.driver, 1);
    testsupport::CaptureStderr();
    platform::Error err;
    if (c.many) {
      db::Rows rows;
      err = db::DbQuery(c.sql, {}, rows);
    } else {
      int64_t v = 0;
      err = db::DbQueryRow(c.sql).Scan({&v});
    }
    // Written by the stream's writer after every line handed to it before.
    logger::Err("end of case");
    const std::string written = testsupport::CapturedStderr();
    ASSERT_TRUE(err);
    int count = 0;
    for (size_t at = written.find(err.Text()); at != std::string::npos; at = written.find(err.Text(), at + 1))
      ++count;
    EXPECT_EQ(count, c.written) << written;
  }
}

}  // namespace
