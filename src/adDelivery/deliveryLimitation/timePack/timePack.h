// The time checks of the limitation engine: date, weekday and hour, all in
// the process's local time zone, and the clock that they and frequency
// capping read. The checks are safe from many threads; SetClock is meant for
// tests and start-up, before requests run.
#pragma once

#include <ctime>
#include <string_view>

namespace adDelivery::deliveryLimitation::timePack {

// The current time in whole Unix seconds, from the clock set by SetClock (the system clock by default).
std::time_t Now();
// Makes Now read now() instead of the system clock; nullptr restores the system clock.
void SetClock(std::time_t (*now)());

// Today's local date against the date in the limitation ("<", ">", "<=", ">=", "==", "!=").
bool Date(std::string_view limitation, std::string_view op);
// The list test of today's local weekday, 0 for Sunday to 6 for Saturday.
bool Day(std::string_view limitation, std::string_view op);
// The list test of the current local hour, 0 to 23 without a leading zero.
bool Hour(std::string_view limitation, std::string_view op);

}  // namespace adDelivery::deliveryLimitation::timePack
