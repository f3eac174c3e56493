// quenlix-acq --list: what is connected, and why a board cannot be used.
#pragma once

#include <cstdio>

namespace acq {

// Lists the boards the library finds (ID, serial number, firmware version and, for USB boards,
// the bus path and device node) and the USB devices with the boards' ids that cannot be used,
// with the reason and the fix; as JSON with `json`. Messages go to `err`. True when at least
// one board is usable.
bool List(bool json, FILE* out, FILE* err);

}  // namespace acq
