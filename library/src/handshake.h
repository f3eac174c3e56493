// How the caller's thread, the transfer workers and the monitor hand control to each other.
//
// Threads. Each started board has one transfer worker; the library has one monitor. Each of
// them has a parking token (Park waits for it, Resume gives it) and a wake token (a doze
// between cycles waits for it with a time limit, Wake gives it). A token given before it is
// waited for is kept, so no resume and no wake is ever lost.
//
// Worker states: created parked by driver start; cycling after a resume; parked again at the
// end of its board's run, after a stop request, or for good (out of service) after a failed
// request, a board error or an EEPROM operation; ended by the exit handshake.
//
// Flags, who writes them and who waits on them:
//   Running, WorkerActive (per slot)
//       StartBoardSampling sets both, then resumes the worker. The worker clears Running when
//       its board's run has ended and WorkerActive just before it parks. The master waits for
//       the others, posts the end of the run and only then clears its WorkerActive, so a board
//       seen idle has posted every event of its run (ClearRunning wakes every worker when the
//       last one clears, ClearActive when at most one is left). Driver stop and close read
//       them.
//   StopRequest (per slot)
//       Driver stop (StopBoard) sets it to 1 with RequestStop and waits, with AwaitStopAnswered,
//       until it is no longer 1 or WorkerActive is clear (a worker out of service never
//       answers). The worker, after its cycle, sends the board's run stop, clears Running,
//       answers (clears StopRequest) with AnswerStop, clears WorkerActive and parks. Driver
//       stop then clears it again, so a late answer cannot be mistaken for a new request.
//   StopLoopRequest (per slot)
//       Quenlix_Stop_Samp_Loop sets it to 1 with RequestStop and does not wait; the worker
//       answers as for StopRequest. Both are cleared by the next start.
//   ExitAck (per slot), MonitorExitAck
//       Close asks a thread to end with RequestExit (the flag becomes 0, the thread is resumed
//       and woken) and waits with AwaitExit until the thread has answered with
//       AcknowledgeExit (the flag is 1 again) just before it returns. Close asks every worker
//       and waits for all of them before it frees any thread: a worker finishing its cycle
//       may still wake the others. Workers look at
//       ExitRequested at the top of every cycle, after every park when out of service, and
//       when answering a stop: a running board still gets its run stop, but the worker then
//       ends instead of parking (parking would never answer the close).
//   MonitorPause
//       Driver stop sets it to 1, wakes the monitor and waits until the monitor has cleared it
//       and parked (or is out of service, or gone); the next driver start resumes the monitor.
//
// Waits are busy waits that yield (AwaitCondition): each one is answered within a worker cycle
// or a monitor round, and the waiting thread's wake of the other side keeps that short.
#pragma once

#include <atomic>
#include <cstdint>

#include "board_table.h"

namespace qx {

// Parks the calling library thread until it is resumed.
inline void Park() {
  qxp::SuspendSelf();
}

// Resumes a parked library thread (a resume before its park is kept).
inline void Resume(qxp::Thread* thread) {
  if (thread != nullptr) qxp::ResumeThread(thread);
}

// Ends the doze of a library thread between its cycles, or its next one.
inline void Wake(qxp::Thread* thread) {
  if (thread != nullptr) qxp::WakeThread(thread);
}

// Wakes a slot's worker, or every worker, so that it answers a request at once.
inline void WakeWorker(Slot slot) {
  Wake(Board.WorkerThread[slot]);
}
inline void WakeEveryWorker() {
  for (Slot slot = 0; slot < kMaxBoards; ++slot) WakeWorker(slot);
}

// Busy-waits, yielding, until `done()` holds.
template <typename Done>
void AwaitCondition(Done done) {
  while (!done()) qxp::Sleep(0);
}

// The exit handshake (ExitAck, MonitorExitAck).
inline void RequestExit(std::atomic<uint32_t>& ack, qxp::Thread* thread) {
  ack = 0;
  Resume(thread);
  Wake(thread);
}
inline bool ExitRequested(const std::atomic<uint32_t>& ack) {
  return ack == 0;
}
inline void AcknowledgeExit(std::atomic<uint32_t>& ack) {
  ack = 1;
}
inline void AwaitExit(const std::atomic<uint32_t>& ack) {
  AwaitCondition([&ack] { return ack == 1; });
}

// The stop handshake (StopRequest, StopLoopRequest).
inline void RequestStop(std::atomic<uint32_t>& request, Slot slot) {
  request = 1;
  WakeWorker(slot);
}
inline bool StopRequested(const std::atomic<uint32_t>& request) {
  return request == 1;
}
inline void AnswerStop(std::atomic<uint32_t>& request) {
  request = 0;
}
// Until the worker of `slot` has answered its stop request, or cannot (it is no longer active).
inline void AwaitStopAnswered(Slot slot) {
  AwaitCondition([slot] {
    return !StopRequested(Board.StopRequest[slot]) || !Board.SlotState[slot].WorkerActive;
  });
}

}  // namespace qx
