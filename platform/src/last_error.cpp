/*
 * Keeps one error code per thread, so threads never overwrite each other's.
 */
#include "qx/platform.h"

namespace qxp {

namespace {
thread_local int32_t last_error = kErrorSuccess;
}  // namespace

int32_t GetLastError() {
  return last_error;
}
void SetLastError(int32_t error) {
  last_error = error;
}

}  // namespace qxp
