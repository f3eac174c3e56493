// Sample memory with huge pages.
#include <sys/mman.h>

#include "quenlix_acquire.h"

namespace qxa {

SampleBuffer::SampleBuffer(size_t words) {
  // A count whose bytes do not fit a size_t would wrap to a small mapping.
  if (words == 0 || words > SIZE_MAX / sizeof(uint16_t)) return;
  const size_t bytes = words * sizeof(uint16_t);
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  madvise(memory, bytes, MADV_HUGEPAGE);
  data_ = static_cast<uint16_t*>(memory);
  words_ = words;
  mapped_ = bytes;
}

SampleBuffer::~SampleBuffer() {
  if (data_ != nullptr) munmap(data_, mapped_);
}

SampleBuffer& SampleBuffer::operator=(SampleBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, mapped_);
    // Emptying the source keeps the mapping from being unmapped twice.
    data_ = std::exchange(other.data_, nullptr);
    words_ = std::exchange(other.words_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

}  // namespace qxa
