// Exports whose board requests are not built yet: they answer the common checks and then
// report the request as failed.
#include "board_table.h"
#include "quenlix.h"

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Start_Samp(int32_t scans) {
  (void)scans;
  return Board.BoardCount == 0 ? QX_E_NOT_OPEN : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Stop_Samp(void) {
  return Board.BoardCount == 0 ? QX_E_NOT_OPEN : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Stop_Samp_Loop(void) {
  return Board.BoardCount == 0 ? QX_E_NOT_OPEN : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Get_Status(int32_t board_id, int32_t* scans,
                                                  int32_t* preScans, int32_t* status) {
  (void)scans;
  (void)preScans;
  (void)status;
  Slot slot = 0;
  if (const int32_t rc = EnterBoard(board_id, &slot, false); rc != QX_SUCCESS) return rc;
  return QX_E_REQUEST;
}
