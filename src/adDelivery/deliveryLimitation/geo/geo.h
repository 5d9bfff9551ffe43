// The geographic checks of the limitation engine: city, country, the
// latitude/longitude box, organisation, postal code, and the list tests of
// continent, connection type, metro and subdivisions. Pure functions of
// their arguments (Country also writes a trace line); safe from many threads.
#pragma once

#include <string_view>

#include "adDelivery/deliveryLimitation/validation/validation.h"

namespace adDelivery::deliveryLimitation::geo {

// "country|city" against the visitor's country code and city, with the six operators of the text test.
bool City(std::string_view limitation, std::string_view op, std::string_view country, std::string_view city);
// The list test of the country code, after a trace line.
bool Country(std::string_view limitation, std::string_view op, std::string_view value);
// "==" when (lat, lng) lies strictly inside the box "lat1,lat2,long1,long2", "!=" when not; false otherwise.
bool Latlong(std::string_view limitation, std::string_view op, std::string_view lat, std::string_view lng);
// The text test of the organisation.
inline constexpr auto Organisation = validation::TextTest;
// The text test of the postal code for visitors of "USA"; false for every other country.
bool Postalcode(std::string_view limitation, std::string_view op, std::string_view country,
                std::string_view postalcode);
// The list tests of continent, connection type, metro and "country|subdivision" one and two.
inline constexpr auto Continent = validation::ListTest;
inline constexpr auto ConnectionType = validation::ListTest;
inline constexpr auto UsMetro = validation::ListTest;
inline constexpr auto Subdivision1 = validation::ListTest;
inline constexpr auto Subdivision2 = validation::ListTest;

}  // namespace adDelivery::deliveryLimitation::geo
