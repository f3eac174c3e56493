// Threads that park and resume. Each thread owns a binary parking token: SuspendSelf takes it,
// ResumeThread gives it, so a resume that arrives before the park is kept, not lost. A second
// token, taken with a time limit, lets a thread doze until it is due or woken.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hooks.h"
#include "qx/platform.h"

namespace qxp {

namespace {

// A binary token: Give sets it (giving twice keeps one), Take waits for it and clears it.
class Token {
 public:
  void Give() {
    {
      std::lock_guard lock(mutex_);
      given_ = true;
    }
    cv_.notify_one();
  }
  void Take() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return given_; });
    given_ = false;
  }
  // Take with a time limit: true if the token was given (and is now taken).
  template <typename Duration>
  bool TakeFor(Duration limit) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, limit, [this] { return given_; })) return false;
    given_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool given_ = false;
};

}  // namespace

struct Thread {
  Token token;
  Token wake;
  std::thread thread;
  ThreadEntry entry = nullptr;
  void* arg = nullptr;
  bool start_suspended = false;
  std::atomic<uint32_t> id{0};
  Token id_ready;
};

namespace {

std::atomic<int> fail_creations{0};
thread_local Thread* current_thread = nullptr;

void ThreadMain(Thread* self) {
  current_thread = self;
  self->id.store(static_cast<uint32_t>(syscall(SYS_gettid)));
  self->id_ready.Give();
  if (self->start_suspended) self->token.Take();
  self->entry(self->arg);
}

}  // namespace

void FailNextThreadCreations(int count) {
  fail_creations.store(count);
}

Thread* CreateThread(ThreadEntry entry, void* arg, bool suspended, uint32_t* thread_id) {
  if (entry == nullptr || TakeFailure(fail_creations)) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  auto* t = new (std::nothrow) Thread;
  if (t == nullptr) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  t->entry = entry;
  t->arg = arg;
  t->start_suspended = suspended;
  try {
    t->thread = std::thread(ThreadMain, t);
  } catch (...) {
    delete t;
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  t->id_ready.Take();
  if (thread_id != nullptr) *thread_id = t->id.load();
  SetLastError(kErrorSuccess);
  return t;
}

namespace {

// Gives one of a thread's tokens; false with kErrorInvalidHandle for nullptr.
bool GiveToken(Thread* thread, Token Thread::*token) {
  if (thread == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  (thread->*token).Give();
  SetLastError(kErrorSuccess);
  return true;
}

}  // namespace

bool ResumeThread(Thread* thread) {
  return GiveToken(thread, &Thread::token);
}

void SuspendSelf() {
  if (current_thread != nullptr) current_thread->token.Take();
}

bool CloseThread(Thread* thread) {
  if (thread == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (thread->thread.joinable()) {
    if (thread->thread.get_id() == std::this_thread::get_id()) {
      thread->thread.detach();
    } else {
      thread->thread.join();
    }
  }
  delete thread;
  SetLastError(kErrorSuccess);
  return true;
}

namespace {

// The test hook's scale of every non-zero Sleep; 1 unless a test or fuzz program changed it.
std::atomic<double> sleep_scale{1.0};

}  // namespace

void SetSleepScale(double scale) {
  sleep_scale.store(scale < 0 ? 0 : scale);
}

bool WakeThread(Thread* thread) {
  return GiveToken(thread, &Thread::wake);
}

bool Doze(uint32_t microseconds) {
  const double scale = sleep_scale.load(std::memory_order_relaxed);
  if (microseconds == 0 || scale == 0) {
    sched_yield();
    return false;
  }
  const std::chrono::duration<double, std::micro> limit(microseconds * scale);
  if (current_thread == nullptr) {
    std::this_thread::sleep_for(limit);
    return false;
  }
  return current_thread->wake.TakeFor(limit);
}

void Sleep(uint32_t milliseconds) {
  const double scale = sleep_scale.load(std::memory_order_relaxed);
  if (milliseconds == 0 || scale == 0) {
    sched_yield();
  } else if (scale == 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(milliseconds * scale));
  }
}

}  // namespace qxp
