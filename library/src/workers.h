// The library's threads: one transfer worker per started board, one monitor.
#pragma once

#include <atomic>
#include <cstdint>

#include "board_table.h"
#include "handshake.h"

namespace qx {

// Thread entries. A worker's argument points to WorkerArg[id], the cell holding its board ID.
void TransferWorker(void* arg);
void MonitorWorker(void* arg);

// Forgets that a worker has seen the run triggered and woken the others: called as a board
// starts sampling, so that the first sight of the next run's trigger wakes them again.
void ClearTriggerAnnounced();

// Boards whose Running, respectively WorkerActive, flag is set.
int CountRunning();
int CountActive();

// Copies every board's pre-trigger memory into its MemoryImage at the end of a pre-trigger run.
void FetchPreTriggerMemory();

// Creates the monitor, or wakes a paused one; ends one that went out of service first.
// False if a thread could not be created.
bool StartMonitor();
// Ends the monitor through the exit handshake, whatever state it is in.
void EndMonitor();

}  // namespace qx
