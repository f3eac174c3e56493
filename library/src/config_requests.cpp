// Exports whose board requests are not built yet: they answer the common checks and then
// report the request as failed.
#include "board_table.h"
#include "quenlix.h"

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Set_SampCh(int32_t board_id, int32_t no_ch, int32_t* scan_order, int32_t range) {
  (void)no_ch;
  (void)scan_order;
  (void)range;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_InpMode(int32_t board_id, int32_t inp_mode, int32_t ad_code) {
  (void)inp_mode;
  (void)ad_code;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_Trigger(int32_t trg_mode, int32_t trg_source, int32_t trg_type, int32_t trig_level1, int32_t trig_level2, int32_t StopFunc) {
  (void)trg_mode;
  (void)trg_source;
  (void)trg_type;
  (void)trig_level1;
  (void)trig_level2;
  (void)StopFunc;
  return Board.BoardCount == 0 ? QX_E_NOT_OPEN : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_Memory(int32_t board_id, int32_t Memory_size) {
  (void)Memory_size;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_TransferSize(int32_t transfersize) {
  (void)transfersize;
  return Board.BoardCount == 0 ? QX_E_NOT_OPEN : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_SampLoop(int32_t ringmode) {
  (void)ringmode;
  return Board.BoardCount == 0 ? QX_E_NOT_OPEN : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_All_Master(int32_t flag) {
  (void)flag;
  return Board.BoardCount == 0 ? QX_E_NO_MASTER : QX_E_REQUEST;
}
