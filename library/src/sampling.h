// Sampling control and the board status poll that the workers and the monitor send.
#pragma once

#include <cstdint>

#include "board_table.h"

namespace qx {

// The 11-byte answer of the status poll (request 0x2D).
struct StatusReply {
  uint8_t status[2];
  uint8_t aux_in;
  uint8_t service_request;
  uint32_t counter;
  uint32_t available_words;  // (24-bit count + 1) / 2
};

// Sends the status poll for a slot (value: its AuxOut). False when the request failed.
bool SendStatusPoll(Slot slot, StatusReply* reply);

// Stores the status bytes, aux input and service request of a poll in the slot's caches.
void StoreStatusCaches(Slot slot, const StatusReply& reply);

}  // namespace qx
