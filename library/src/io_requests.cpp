// Exports whose board requests are not built yet: they answer the common checks and then
// report the request as failed.
#include "board_table.h"
#include "quenlix.h"

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Clear_Flags(int32_t board_id, int32_t flags) {
  (void)flags;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_OneScan(int32_t board_id, int16_t* buffer,
                                                   int32_t size) {
  (void)buffer;
  (void)size;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Out_Aux(int32_t board_id, int32_t value) {
  (void)value;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_In_Aux(int32_t board_id, uint8_t* state) {
  (void)state;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_ServiceReq_Pol(int32_t board_id, int32_t polarity) {
  (void)polarity;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_ServiceReq(int32_t board_id, uint8_t* state) {
  (void)state;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Clear_ServiceReq(int32_t board_id) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_HardwareStatus(int32_t board_id) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_MemoryAddress(int32_t board_id, int32_t selector,
                                                         uint32_t* address) {
  (void)selector;
  (void)address;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}
