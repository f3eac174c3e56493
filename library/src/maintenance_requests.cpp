// Exports whose board requests are not built yet: they answer the common checks and then
// report the request as failed.
#include "board_table.h"
#include "quenlix.h"

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Get_LibVer(int32_t* version) {
  (void)version;
  return Board.BoardCount == 0 ? QX_E_NOT_OPEN : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_FirmVer(int32_t board_id, int32_t* version) {
  (void)version;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_EraseRom(int32_t board_id) {
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Handring_Eeprom(int32_t board_id, int32_t mode) {
  (void)mode;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_Calibration(int32_t board_id, int32_t cal_item,
                                                       int32_t cal_data, int32_t cal_bank) {
  (void)cal_item;
  (void)cal_data;
  (void)cal_bank;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_Calibration(int32_t board_id, int32_t cal_item,
                                                       uint8_t* cal_data, int32_t cal_bank) {
  (void)cal_item;
  (void)cal_data;
  (void)cal_bank;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_SerialNumber(int32_t board_id, char* buffer,
                                                        int32_t size) {
  (void)buffer;
  (void)size;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_SerialNumber(int32_t board_id, const char* serial) {
  (void)serial;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_MultiPalams(int32_t board_id, uint8_t* buffer,
                                                       int32_t size) {
  (void)buffer;
  (void)size;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_SetPowerState(int32_t board_id, int32_t power_state) {
  (void)power_state;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_GetPowerState(int32_t board_id, int32_t* power_state) {
  (void)power_state;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}
