// The visitor profile: who sent a tag request, where the address lies, what
// the user agent says and which page it names. Built afresh from the request
// on every call; safe from many threads.
#pragma once

#include "adDelivery/structure/structure.h"
#include "platform/http.h"

namespace adDelivery::globalvariables {

// The visitor profile of the request; never fails, whatever cannot be found stays empty.
structure::GlobalVariables SetAllGrobalVariables(const platform::HttpRequest& r);

}  // namespace adDelivery::globalvariables
