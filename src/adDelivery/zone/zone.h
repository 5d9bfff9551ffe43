// Zone look-up and gate, inventory dispatch and fallback, and the loader and
// document-writing scripts. Safe from many threads.
#pragma once

#include "adDelivery/structure/structure.h"

namespace adDelivery::zone {

// Makes this directory's cache client at start (the process's one shared client).
void Init();

}  // namespace adDelivery::zone
