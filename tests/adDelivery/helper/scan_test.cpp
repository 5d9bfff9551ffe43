#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

#include "adDelivery/helper/helper.h"
#include "db/db.h"

namespace {

using adDelivery::helper::Scan;
using adDelivery::helper::doScan;
using db::Cell;
using db::Rows;

struct Banner {
  int64_t Bannerid = 0;
  std::string Description;
  double Weight = 0;
  platform::NullString Url;
  platform::NullInt64 Cap;
  int64_t Untouched = 99;
};
SSP_RECORD(Banner, SSP_FIELD(Bannerid), SSP_FIELD(Description), SSP_FIELD(Weight), SSP_FIELD(Url),
           SSP_FIELD(Cap), SSP_FIELD(Untouched))

Cell v(const char* s) { return Cell{false, s}; }
Cell null() { return Cell{}; }

TEST(RowScanner, MatchesColumnsByLowerCasedNameAndDropsTheRest) {
  Rows rows({"BANNERID", "description", "extra", "weight", "url", "cap"},
            {{v("5"), v("d"), v("x"), v("2.5"), null(), v("3")}});
  ASSERT_TRUE(rows.Next());
  Banner b;
  ASSERT_FALSE(Scan(b, rows));
  EXPECT_EQ(b.Bannerid, 5);
  EXPECT_EQ(b.Description, "d");
  EXPECT_EQ(b.Weight, 2.5);
  EXPECT_EQ(b.Url, (platform::NullString{"", false}));
  EXPECT_EQ(b.Cap, (platform::NullInt64{3, true}));
  EXPECT_EQ(b.Untouched, 99);  // a field named like no column keeps its value
}

TEST(RowScanner, AliasIsRemovedOnceFromColumnNames) {
  Rows rows({"b_bannerid", "b_description"}, {{v("8"), v("q")}});
  ASSERT_TRUE(rows.Next());
  Banner b;
  ASSERT_FALSE(doScan(b, rows, "b"));
  EXPECT_EQ(b.Bannerid, 8);
  EXPECT_EQ(b.Description, "q");
}

struct Brief {
  std::string Description;
  int64_t Bannerid = 0;
};
SSP_RECORD(Brief, SSP_FIELD(Description), SSP_FIELD(Bannerid))

// Columns are matched once per result, and apart for each record type and
// alias that reads it, whatever order they come in.
TEST(RowScanner, EachRecordTypeAndAliasMatchesTheColumnsOfItsOwn) {
  Rows rows({"bannerid", "b_bannerid", "description", "b_description"},
            {{v("1"), v("10"), v("d1"), v("b1")}, {v("2"), v("20"), v("d2"), v("b2")}});
  for (int64_t n = 1; rows.Next(); ++n) {
    const std::string d = std::string("d").append(std::to_string(n)), b = std::string("b").append(std::to_string(n));
    Banner plain, aliased;
    Brief brief, briefAliased;
    ASSERT_FALSE(doScan(aliased, rows, "b"));
    ASSERT_FALSE(Scan(plain, rows));
    ASSERT_FALSE(Scan(brief, rows));
    ASSERT_FALSE(doScan(briefAliased, rows, "b"));
    // Without the alias only the bare names match; with it, the later of two
    // columns naming the same field is the one kept.
    EXPECT_EQ(plain.Bannerid, n);
    EXPECT_EQ(plain.Description, d);
    EXPECT_EQ(aliased.Bannerid, 10 * n);
    EXPECT_EQ(aliased.Description, b);
    EXPECT_EQ(brief.Bannerid, n);
    EXPECT_EQ(brief.Description, d);
    EXPECT_EQ(briefAliased.Bannerid, 10 * n);
    EXPECT_EQ(briefAliased.Description, b);
  }
}

// A result read row after row into one record, moved out after each, or
// into a fresh record in its place in a list each: every row comes out
// whole, the one that fails as Scan fails it, the rest as if each had been
// scanned into a fresh record; a field no column names keeps its value
// throughout.
TEST(RowScanner, ARecordScannedRowAfterRowComesOutAsAFreshOne) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "moved out");
    Rows rows({"bannerid", "description", "weight", "url", "cap"},
              {{v("1"), v("a text past the inner buffer of a string"), v("1.5"), v("u"), null()},
               {v("2"), v(""), v("0"), null(), v("7")},
               {v("x"), v("skipped"), v("0"), null(), null()},
               {v("3"), v("c"), v("2"), v("w"), v("1")}});
    adDelivery::helper::RowScanner<Banner> scanner(rows);
    std::vector<Banner> got;
    std::vector<bool> failed;
    while (rows.Next()) {
      if (inPlace) {
        failed.push_back(static_cast<bool>(scanner.Scan(got.emplace_back())));
        if (failed.back()) got.pop_back();
        continue;
      }
      failed.push_back(static_cast<bool>(scanner.Scan()));
      if (!failed.back()) got.push_back(std::move(scanner.Record()));
    }
    EXPECT_EQ(failed, (std::vector<bool>{false, false, true, false}));
    Rows again({"bannerid", "description", "weight", "url", "cap"},
               {{v("1"), v("a text past the inner buffer of a string"), v("1.5"), v("u"), null()},
                {v("2"), v(""), v("0"), null(), v("7")},
                {v("3"), v("c"), v("2"), v("w"), v("1")}});
    std::vector<Banner> want;
    while (again.Next()) {
      Banner b;
      ASSERT_FALSE(Scan(b, again));
      want.push_back(b);
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].Bannerid, want[i].Bannerid) << i;
      EXPECT_EQ(got[i].Description, want[i].Description) << i;
      EXPECT_EQ(got[i].Weight, want[i].Weight) << i;
      EXPECT_EQ(got[i].Url, want[i].Url) << i;
      EXPECT_EQ(got[i].Cap, want[i].Cap) << i;
      EXPECT_EQ(got[i].Untouched, 99) << i;
    }
  }
}

// The column a field takes its value from, which a reader may look at
// before the row is scanned: the last of those naming it.
TEST(RowScanner, TellsTheColumnThatAFieldTakes) {
  Rows rows({"BANNERID", "description", "bannerid", "extra"}, {{v("1"), v("d"), v("2"), v("x")}});
  adDelivery::helper::RowScanner<Banner> scanner(rows);
  EXPECT_EQ(scanner.ColumnOf("bannerid"), std::optional<size_t>(2));
  EXPECT_EQ(scanner.ColumnOf("description"), std::optional<size_t>(1));
  EXPECT_EQ(scanner.ColumnOf("weight"), std::nullopt);  // a field no column names
  EXPECT_EQ(scanner.ColumnOf("extra"), std::nullopt);   // a column no field takes
  ASSERT_TRUE(rows.Next());
  Banner b;
  ASSERT_FALSE(scanner.Scan(b));
  EXPECT_EQ(b.Bannerid, 2);
}

TEST(RowScanner, ConversionErrorsStopAtTheColumnAndNameIt) {
  struct Case {
    Cell id, desc, weight;
    bool fails;
    int64_t wantId;
    std::string wantDesc;
    const char* column;
  } cases[] = {
      {v("1"), v("a"), v("1"), false, 1, "a", ""},
      {v("1"), null(), v("1"), true, 1, "", "description"},    // NULL into a text
      {v("x1"), v("a"), v("1"), true, 0, "", "bannerid"},      // not a number
      {v("1"), v("a"), v("abc"), true, 1, "a", "weight"},
      {v("1.5"), v("a"), v("1"), true, 0, "", "bannerid"},     // a real is no integer
      {v("99999999999999999999"), v("a"), v("1"), true, 0, "", "bannerid"},
  };
  for (const auto& c : cases) {
    Rows rows({"bannerid", "description", "weight"}, {{c.id, c.desc, c.weight}});
    ASSERT_TRUE(rows.Next());
    Banner b;
    platform::Error err = Scan(b, rows);
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.column;
    EXPECT_EQ(b.Bannerid, c.wantId) << c.column;
    EXPECT_EQ(b.Description, c.wantDesc) << c.column;
    if (c.fails) {
      EXPECT_NE(err.Text().find(c.column), std::string::npos) << err.Text();
    }
  }
}

TEST(RowScanner, FieldInfoIsSharedSafelyBetweenThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; ++k) {
        Rows rows({"bannerid"}, {{v("4")}});
        rows.Next();
        Banner b;
        if (!Scan(b, rows) && b.Bannerid == 4) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 800);
  EXPECT_EQ(adDelivery::helper::getFieldInfo<Banner>()->count("untouched"), 1u);
}

}  // namespace
