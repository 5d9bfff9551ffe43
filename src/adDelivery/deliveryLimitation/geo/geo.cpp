// The geographic checks that need more than the text or list test: city, country
// (with its trace line), the latitude/longitude box and the postal code.
#include "adDelivery/deliveryLimitation/geo/geo.h"

#include <string>
#include <vector>

#include "adDelivery/deliveryLimitation/validation/validation.h"
#include "logger/logger.h"

namespace adDelivery::deliveryLimitation::geo {

using validation::Split;

bool City(std::string_view limitation, std::string_view op, std::string_view country, std::string_view city) {
  const std::vector<std::string_view> pieces = Split(limitation, "|");
  // The companion application always writes "country|city"; a term without the city names nothing.
  if (pieces.size() < 2) return false;
  const bool countryMatches = validation::CheckStringMatch(pieces[0], country);
  const std::string_view data = pieces[1];
  if (op == "==") return countryMatches && validation::CheckStringMatch(city, data);
  if (op == "=x") return countryMatches && validation::CheckStringRexMatch(data, city);
  if (op == "=~") return countryMatches && validation::CheckStringContains(city, data);
  if (op == "!=") return !countryMatches || !validation::CheckStringMatch(city, data);
  if (op == "!x") return !countryMatches || !validation::CheckStringRexMatch(data, city);
  if (op == "!~") return !countryMatches || !validation::CheckStringContains(city, data);
  return false;
}

bool Country(std::string_view limitation, std::string_view op, std::string_view value) {
  std::string line = "country ";
  line.append(limitation).append(" ").append(op).append(" ").append(value);
  logger::Out(line);
  return validation::ListTest(limitation, op, value);
}

bool Latlong(std::string_view limitation, std::string_view op, std::string_view lat, std::string_view lng) {
  if (op != "==" && op != "!=") return false;
  const std::vector<std::string_view> b = Split(limitation, ",");
  // A box needs its four bounds; with fewer there is no box to be inside or outside of.
  if (b.size() < 4) return false;
  const bool inside = validation::CheckLatLongMatch(b[0], b[1], b[2], b[3], lat, lng);
  return op == "==" ? inside : !inside;
}

bool Postalcode(std::string_view limitation, std::string_view op, std::string_view country,
                std::string_view postalcode) {
  if (!validation::CheckStringMatch(country, "USA")) return false;
  return validation::TextTest(limitation, op, postalcode);
}

}  // namespace adDelivery::deliveryLimitation::geo
