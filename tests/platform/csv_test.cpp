/*
 * Checks CSV parsing on whole text, on text fed in pieces and on a file read from disk. Rows
 * arrive one by one through a callback, which the tests use to collect them for comparison with
 * the expected rows. An error object that converts to true means failure, so EXPECT_FALSE on a
 * call asserts that it succeeded.
 */
#include "platform/csv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Rows = std::vector<platform::CsvRow>;

// The rows of text, or none and the error flag set when it is not valid CSV.
Rows parse(std::string_view text, bool* failed = nullptr) {
  Rows rows;
  const platform::Error err = platform::ParseCsv(text, [&](const platform::CsvRow& r) { rows.push_back(r); });
  if (failed) *failed = static_cast<bool>(err);
  // Rows ahead of the fault may already have reached the callback; dropping them lets a caller
  // expect an empty result on failure.
  if (err) rows.clear();
  return rows;
}

// A CRLF inside quotes comes out as a bare newline, and a lone \r stays data unless it ends the
// text. A blank line gives no row, yet a line holding just "" gives one row with one empty field.
TEST(Csv, ValidTexts) {
  struct {
    const char* name;
    std::string text;
    Rows want;
  } cases[] = {
      {"plain", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"no final newline", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"lone cr is data", "a\rb,c\n", {{"a\rb", "c"}}},
      {"cr before the end", "a,b\r", {{"a", "b"}}},
      {"quoted", "\"a,b\",\"c\"\"d\"\n", {{"a,b", "c\"d"}}},
      {"quoted newline", "\"a\nb\",c\n", {{"a\nb", "c"}}},
      {"quoted crlf", "\"a\r\nb\",c\n", {{"a\nb", "c"}}},
      {"empty fields", ",\n\"\",x\n", {{"", ""}, {"", "x"}}},
      {"blank lines skipped", "\na\n\n\r\nb\n", {{"a"}, {"b"}}},
      {"leading blanks kept", " a, b\n", {{" a", " b"}}},
      {"empty text", "", {}},
      {"only newlines", "\n\n", {}},
      {"one empty quoted field", "\"\"", {{""}}},
      {"utf-8", "é,ü\n", {{"é", "ü"}}},
  };
  for (const auto& c : cases) {
    // Starts at the wrong answer, so the check below passes only if parse() really wrote the flag.
    bool failed = true;
    EXPECT_EQ(parse(c.text, &failed), c.want) << c.name;
    EXPECT_FALSE(failed) << c.name;
  }
}

TEST(Csv, InvalidTexts) {
  const char* cases[] = {
      "a,b\nc\n",          // fewer fields than the first row
      "a\nb,c\n",          // more
      "a\"b\n",            // bare quote
      " \"a\"\n",          // a quote after a leading blank is bare
      "\"a\"b\n",          // text after the closing quote
      "\"a\n",             // unclosed
      "\"a\"\"\n",         // unclosed after a doubled quote
      "a,b\n\"c\"x,d\n",
  };
  for (const char* text : cases) {
    bool failed = false;
    EXPECT_TRUE(parse(text, &failed).empty()) << text;
    EXPECT_TRUE(failed) << text;
  }
}

TEST(Csv, PiecesMayEndAnywhere) {
  const std::string text = "ab,\"c\"\"d\"\r\n\"x\r\ny\",z\r\n";
  const Rows want = {{"ab", "c\"d"}, {"x\ny", "z"}};
  // Both ends are included, so one piece is empty at cut 0 and at the full size. Cut 6 falls
  // between the two quotes of "c""d", and cut 10 between \r and \n, so the parser must carry its
  // state from one Feed to the next.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    Rows rows;
    platform::CsvParser p([&](const platform::CsvRow& r) { rows.push_back(r); });
    ASSERT_FALSE(p.Feed(std::string_view(text).substr(0, cut)));
    ASSERT_FALSE(p.Feed(std::string_view(text).substr(cut)));
    ASSERT_FALSE(p.Finish());
    EXPECT_EQ(rows, want) << cut;
  }
}

TEST(Csv, ErrorsNameTheLine) {
  const platform::Error err = platform::ParseCsv("a,b\nc,d\ne\n", nullptr);
  ASSERT_TRUE(err.Is(platform::Error::kInvalid));
  EXPECT_NE(err.Text().find("line 3"), std::string::npos) << err.Text();
}

TEST(Csv, FilesLargerThanTheBuffer) {
  // A writable array, because mkstemp replaces the X characters in place.
  char name[] = "/tmp/ssp-csv-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::string text;
  // Row 7 reads id7,"q""7" and parses to id7 and q"7. The 2000 rows come to 33780 bytes.
  for (int i = 0; i < 2000; ++i) text += "id" + std::to_string(i) + ",\"q\"\"" + std::to_string(i) + "\"\r\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read back. Binary mode keeps each \r\n as written.
  std::ofstream(name, std::ios::binary) << text;
  Rows rows;
  EXPECT_FALSE(platform::ReadCsvFile(name, [&](const platform::CsvRow& r) { rows.push_back(r); }));
  ASSERT_EQ(rows.size(), 2000u);
  EXPECT_EQ(rows[1999], (platform::CsvRow{"id1999", "q\"1999"}));
  std::remove(name);
  EXPECT_TRUE(platform::ReadCsvFile(name, nullptr).Is(platform::Error::kNotFound));
  EXPECT_TRUE(platform::ReadCsvFile("/tmp", nullptr));  // a directory cannot be read
}

}  // namespace
