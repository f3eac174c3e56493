// Driver start and stop, and the sampling halt of the unload hook.
#pragma once

#include <cstdint>

#include "board_table.h"

namespace qx {

int32_t StartBoard(int32_t id);
int32_t StopBoard(int32_t id);
int32_t HaltBoard(int32_t id);
int32_t HaltAllBoards();

// Stores a copy of the window that receives board events (nullptr: none).
void SetEventWindow(const QxWindow* window);

}  // namespace qx
