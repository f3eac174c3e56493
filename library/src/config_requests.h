// Per-board steps of the configuration requests, shared with the clock requests.
#pragma once

#include <cstdint>

#include "board_table.h"

namespace qx {

struct TriggerSettings {
  int32_t mode;
  int32_t source;
  int32_t type;
  int32_t level1;
  int32_t level2;
  int32_t stop_function;
};

// A board other than ID 0 follows the master's trigger and clock unless every board is master.
bool IsSlave(Slot slot);

int32_t SetTriggerOnBoard(int32_t id, const TriggerSettings& t);
int32_t SetTransferSizeOnBoard(int32_t id, int32_t code);

}  // namespace qx
