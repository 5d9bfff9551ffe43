/*
 * Calls the geographic checks directly with the limitation's data, an operator and the visitor's
 * values. An operator that a check does not accept gives false. The checks differ for visitors
 * from another country: City passes them under a negated operator, while Postalcode refuses them
 * under every operator.
 */
#include "adDelivery/deliveryLimitation/geo/geo.h"
#include "support/captured.h"

#include <gtest/gtest.h>

namespace g = adDelivery::deliveryLimitation::geo;

namespace {

TEST(Geo, City) {
  // The data is "country|city"; both parts must be there, and a third is ignored. The country is
  // compared without letter case. For a visitor from the named country the city decides, so
  // USA|York with =~ finds New York, while USA alone fails even under "!=" for a visitor from CAN.
  struct {
    const char *data, *op, *country, *city;
    bool want;
  } cases[] = {
      {"USA|New York", "==", "USA", "NEW YORK", true},
      {"usa|New York", "==", "USA", "new york", true},
      {"USA|New York", "==", "CAN", "New York", false},
      {"USA|New York", "!=", "CAN", "Anywhere", true},  // every visitor outside the country
      {"USA|New York", "!=", "USA", "new york", false},
      {"USA|New York", "!=", "USA", "Boston", true},
      {"USA|York", "=~", "USA", "New York", true},
      {"USA|York", "!~", "USA", "New York", false},
      {"USA|York", "!~", "CAN", "New York", true},
      {"USA|^New", "=x", "USA", "New York", true},
      {"USA|^new", "=x", "USA", "New York", false},
      {"USA|^new", "!x", "USA", "New York", true},
      {"USA|a[", "!x", "USA", "a[", true},
      {"USA|New York|extra", "==", "USA", "New York", true},
      {"USA|New York", "lt", "USA", "New York", false},
      {"USA", "!=", "CAN", "x", false},  // no city part
  };
  for (const auto& c : cases) {
    EXPECT_EQ(g::City(c.data, c.op, c.country, c.city), c.want) << c.data << " " << c.op << " " << c.country;
  }
}

TEST(Geo, CountryIsAListTestWithATraceLine) {
  testsupport::CaptureStdout();
  EXPECT_TRUE(g::Country("USA,CAN", "=~", "USA"));
  const std::string out = testsupport::CapturedStdout();
  EXPECT_EQ(out, "country USA,CAN =~ USA\n");
  testsupport::CaptureStdout();
  // An empty country is not in the list, so =~ fails and !~ passes. "!=" is false although GBR is
  // absent from the list, because it is no list operator.
  EXPECT_FALSE(g::Country("USA,CAN", "=~", ""));
  EXPECT_TRUE(g::Country("USA,CAN", "!~", ""));
  EXPECT_FALSE(g::Country("USA,CAN", "==", "USA"));
  EXPECT_FALSE(g::Country("USA,CAN", "!=", "GBR"));
  EXPECT_FALSE(g::Country("usa", "=~", "USA"));
  testsupport::CapturedStdout();
}

TEST(Geo, Latlong) {
  // Two bounds for the latitude come first, then two for the longitude, and the point must lie
  // strictly between them: 51.50 between 51 and 52, and -0.13 between -1 and 0.
  struct {
    const char *data, *op, *lat, *lng;
    bool want;
  } cases[] = {
      {"51,52,-1,0", "==", "51.50", "-0.13", true},
      {"51,52,-1,0", "!=", "51.50", "-0.13", false},
      {"51.5,52,-1,0", "==", "51.50", "-0.13", false},  // on a bound
      {"51.5,52,-1,0", "!=", "51.50", "-0.13", true},
      {"-1,1,-1,1", "==", "", "", true},                 // no record: 0, 0
      {"51,52,-1,0,9", "==", "51.50", "-0.13", true},
      {"51,52,-1,0", "=~", "51.50", "-0.13", false},
      {"51,52,-1,0", "lt", "51.50", "-0.13", false},
      {"51,52,-1", "!=", "51.50", "-0.13", false},  // fewer than four bounds
      {"", "==", "0", "0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(g::Latlong(c.data, c.op, c.lat, c.lng), c.want) << c.data << " " << c.op;
}

TEST(Geo, PostalcodeOnlyForUsa) {
  const char* ops[] = {"==", "!=", "=x", "!x", "=~", "!~"};
  for (const char* op : ops) {
    EXPECT_FALSE(g::Postalcode("10001", op, "CAN", "")) << op;
    EXPECT_FALSE(g::Postalcode("10001", op, "", "")) << op;
  }
  // The country is compared without letter case, and an empty code differs from 10001.
  EXPECT_TRUE(g::Postalcode("10001", "!=", "usa", ""));  // the profile never has a postal code
  EXPECT_FALSE(g::Postalcode("10001", "==", "USA", ""));
  EXPECT_TRUE(g::Postalcode("", "==", "USA", ""));
  EXPECT_FALSE(g::Postalcode("", "ge", "USA", ""));
}

TEST(Geo, OrganisationAndListTests) {
  EXPECT_TRUE(g::Organisation("", "=~", ""));
  EXPECT_FALSE(g::Organisation("acme", "=~", ""));
  EXPECT_TRUE(g::Continent("EU,NA", "!~", "AS"));
  EXPECT_TRUE(g::Continent("EU,NA", "!~", ""));
  EXPECT_TRUE(g::Continent("EU,NA", "=~", "NA"));
  // The blank belongs to the piece, so " NA" is not NA.
  EXPECT_FALSE(g::Continent("EU, NA", "=~", "NA"));
  EXPECT_TRUE(g::ConnectionType("", "=~", ""));
  EXPECT_TRUE(g::ConnectionType("cable,", "=~", ""));
  EXPECT_FALSE(g::ConnectionType("cable", "=~", ""));
  EXPECT_TRUE(g::UsMetro("501", "!~", ""));
  EXPECT_TRUE(g::Subdivision1("USA|NY,USA|", "=~", "USA|"));
  EXPECT_TRUE(g::Subdivision2("GBR|ENG", "=~", "GBR|ENG"));
  EXPECT_FALSE(g::Subdivision2("GBR|ENG", "==", "GBR|ENG"));
}

}  // namespace
