// The method table of the limitation engine, shared by the engine and its tests.
#pragma once

#include <string_view>
#include <unordered_map>

#include "adDelivery/deliveryLimitation/deliveryLimitation.h"

namespace adDelivery::deliveryLimitation {

// A check method of the record; taken as (limitation data, operator).
using Check = bool (DeliverLimitStruct::*)(std::string_view, std::string_view) const;

// Every check name mapped to its method; a null method passes every visitor. Built once, read-only after.
const std::unordered_map<std::string_view, Check>& Methods();

}  // namespace adDelivery::deliveryLimitation
