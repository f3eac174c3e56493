// Exports whose board requests are not built yet: they answer the common checks and then
// report the request as failed.
#include "board_table.h"
#include "quenlix.h"

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Read_DllData(int32_t board_id, int32_t count, int32_t start,
                                                    int16_t* dest, int32_t destBytes) {
  (void)count;
  (void)start;
  (void)dest;
  (void)destBytes;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Read_PriTrig_Buff(int32_t board_id, int32_t count,
                                                         int16_t* dest, int32_t destBytes) {
  (void)count;
  (void)dest;
  (void)destBytes;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Read_DirectRam(int32_t board_id, int32_t count,
                                                      int32_t start, int16_t* dest,
                                                      int32_t destBytes) {
  (void)count;
  (void)start;
  (void)dest;
  (void)destBytes;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_Samplingnumber(int32_t board_id, int32_t* counter) {
  (void)counter;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}
