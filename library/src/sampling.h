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

// Sends the status poll for a slot (value: its AuxOut) into `page`. False if the request failed.
bool SendStatusPoll(Slot slot, StatusReply* reply, uint8_t* page);

// Stores the status bytes, aux input and service request of a poll in the slot's caches.
void StoreStatusCaches(Slot slot, const StatusReply& reply);

// Sends the stop request (0x2B with the run bit cleared, four zero bytes from `page`).
bool SendRunStop(Slot slot, uint8_t* page);

// A slot's scans transferred and status bytes. While the board samples they come from the
// caches: nothing is sent, `pre_scans` is left alone, and the result is 1. Otherwise reads the
// pre-trigger count (0x31) and the status bytes (0x2C) into `pre_scans` and `status` and into
// PreTriggerScans and StatusCache; 1 while the worker is active, 0 when idle. QX_E_NOT_OPEN,
// QX_E_NOT_STARTED, QX_E_NO_MEMORY or QX_E_REQUEST on failure.
int32_t QueryBoardStatus(Slot slot, int32_t* scans, int32_t* pre_scans, int32_t* status);

int32_t StartBoardSampling(int32_t id, int32_t scans);
int32_t StopBoardSampling(int32_t id);
int32_t RequestLoopStop(int32_t id);

// True while a stop waits for SamplingLock. The lock is not fair: workers taking it in turn
// could hold a stop back for many cycles, so they leave it to the stop first.
bool StopWaiting();

// Runs a sampling-stop step for every board under SamplingLock; when all succeed, sampling is
// no longer active and every board needs its settings again.
int32_t StopEveryBoard(int32_t (*step)(int32_t id));

}  // namespace qx
