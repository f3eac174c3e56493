// Board discovery and open/close.
#pragma once

#include <cstdint>

#include "board_table.h"

namespace qx {

// Opens the present board interfaces into DeviceHandle[0..n-1]; returns n (0..16).
int32_t EnumerateBoards();

// Reads a slot's board ID with request 0x40. 0 and the ID; QX_E_NO_MEMORY; QX_E_REQUEST.
int32_t ReadBoardId(Slot slot, uint16_t* id);

// Ends every worker and the monitor and closes the started boards' devices.
void CloseDriverBody();

// Closes every open device handle below InterfaceCount.
void CloseDeviceHandles();

// True if any slot still holds a worker thread.
bool AnyWorkerThread();

}  // namespace qx
