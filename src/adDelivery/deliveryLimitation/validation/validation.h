// The comparisons that every limitation check reduces to, and the two tests
// built on them that many checks share: the text test and the list test.
// All are pure functions of their arguments, safe from many threads; the
// compiled patterns are shared through a bounded cache guarded by a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace adDelivery::deliveryLimitation::validation {

// The text with every letter lower-cased by its Unicode mapping; bytes that are not UTF-8 stay as they are.
std::string ToLowerText(std::string_view s);

// True when both texts are equal once lower-cased.
bool CheckStringMatch(std::string_view val1, std::string_view val2);
// True when lower-cased val1 contains lower-cased val2 (the empty text is in every text).
bool CheckStringContains(std::string_view val1, std::string_view val2);
// True when the integer of val1 is below that of val2 (a text that is no integer reads 0).
bool CheckStringintLess(std::string_view val1, std::string_view val2);
// True when the integer of val1 is above that of val2.
bool CheckStringintGra(std::string_view val1, std::string_view val2);
// True when the integer of val1 is at most that of val2.
bool CheckStringintLessEq(std::string_view val1, std::string_view val2);
// True when the integer of val1 is at least that of val2.
bool CheckStringintGraEq(std::string_view val1, std::string_view val2);
// True when val equals, case included, an entry of limitation cut at every "," (entries untrimmed).
bool CheckArrayValueMatch(std::string_view limitation, std::string_view val);
// True when val equals one of the texts exactly.
bool CheckRealArrayValueMatch(const std::vector<std::string>& list, std::string_view val);
// True when the RE2 pattern matches somewhere in val; a pattern that does not compile matches nothing.
bool CheckStringRexMatch(std::string_view pattern, std::string_view val);
// True when tar_lat1 < lat < tar_lat2 and tar_long1 < lng < tar_long2, all read as 32-bit reals.
bool CheckLatLongMatch(std::string_view tar_lat1, std::string_view tar_lat2, std::string_view tar_long1,
                       std::string_view tar_long2, std::string_view lat, std::string_view lng);

// The text test of data against value for "==", "!=", "=x", "!x", "=~", "!~"; false for any other op.
bool TextTest(std::string_view data, std::string_view op, std::string_view value);
// The list test: "=~" when value is an entry of limitation, "!~" when it is not; false for any other op.
bool ListTest(std::string_view limitation, std::string_view op, std::string_view value);

// The pieces of text cut at every occurrence of sep, empty pieces kept ("" gives one empty piece).
std::vector<std::string_view> Split(std::string_view text, std::string_view sep);
// Calls each(piece) for the pieces Split gives, in order, until each returns
// false; whether every call returned true. No list is made: the checks of a
// zone's banners cut their limitations thousands of times a request.
template <class F>
bool EveryPiece(std::string_view text, std::string_view sep, F&& each) {
  for (;;) {
    const size_t at = text.find(sep);
    if (!each(text.substr(0, at))) return false;
    if (at == std::string_view::npos) return true;
    text.remove_prefix(at + sep.size());
  }
}

}  // namespace adDelivery::deliveryLimitation::validation
