// The site checks of the limitation engine: host-name and domain lists, page
// URL, referring page, source and query variable. Pure functions of their
// arguments; safe from many threads.
#pragma once

#include <string_view>

#include "adDelivery/deliveryLimitation/validation/validation.h"

namespace adDelivery::deliveryLimitation::site {

// "=~" when value is a key of the PHP-serialised array, "!~" when not; false otherwise.
bool KeyListTest(std::string_view limitation, std::string_view op, std::string_view value);
// The key-list tests of the host name and of the domain name.
inline constexpr auto Hostnamelist = KeyListTest;
inline constexpr auto Registerabledomainlist = KeyListTest;
// The text tests of the page URL, the referring page and the tag's source value.
inline constexpr auto Pageurl = validation::TextTest;
inline constexpr auto Referingpage = validation::TextTest;
inline constexpr auto Source = validation::TextTest;
// "name|target" against value, the request's parameter of that name: the text test or, for
// "lt", "le", "gt", "ge", the integers of value and target.
bool Variable(std::string_view limitation, std::string_view op, std::string_view value);
// The parameter name of a "name|target" limitation: the text before its first "|".
std::string_view VariableName(std::string_view limitation);

}  // namespace adDelivery::deliveryLimitation::site
