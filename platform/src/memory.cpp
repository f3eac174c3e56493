// Page-granular, zero-filled memory. Each block starts one page before the pointer handed out;
// that page records the block's size and a tag, so a release can tell a block of ours.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "hooks.h"
#include "qx/platform.h"

namespace qxp {

namespace {

constexpr uint64_t kTag = 0x51584d454d424c4bULL;  // marks a live block
constexpr size_t kHugePageBytes = size_t{2} << 20;
std::atomic<int> fail_allocations{0};

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

struct BlockHeader {
  uint64_t tag;
  size_t total;
};

}  // namespace

void FailNextAllocations(int count) {
  fail_allocations.store(count);
}

void* AllocPages(size_t bytes) {
  const size_t page = PageSize();
  if (TakeFailure(fail_allocations) || bytes > (SIZE_MAX / 2)) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  const size_t total = page + (bytes + page - 1) / page * page;
  void* block = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) {
    SetLastError(kErrorNotEnoughMemory);
    return nullptr;
  }
  // Run buffers are large and written once from end to end: huge pages take one fault per
  // 2 MiB instead of one per 4 KiB, where the kernel offers them.
  if (total >= kHugePageBytes) madvise(block, total, MADV_HUGEPAGE);
  auto* header = static_cast<BlockHeader*>(block);
  header->tag = kTag;
  header->total = total;
  SetLastError(kErrorSuccess);
  return static_cast<char*>(block) + page;
}

bool FreePages(void* memory) {
  if (memory == nullptr) {
    SetLastError(kErrorNotLocked);
    return false;
  }
  auto* header = reinterpret_cast<BlockHeader*>(static_cast<char*>(memory) - PageSize());
  if (header->tag != kTag) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  header->tag = 0;
  munmap(header, header->total);
  SetLastError(kErrorSuccess);
  return true;
}

}  // namespace qxp
