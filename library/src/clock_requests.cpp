// Exports whose board requests are not built yet: they answer the common checks and then
// report the request as failed.
#include "board_table.h"
#include "quenlix.h"

using namespace qx;

extern "C" QUENLIX_API int32_t Quenlix_Set_Clock(int32_t clk_source, int32_t set_mode, int32_t time_unit, int32_t clk_period, int32_t exclk_freq) {
  (void)clk_source;
  (void)set_mode;
  (void)time_unit;
  (void)clk_period;
  (void)exclk_freq;
  return Board.BoardCount == 0 ? QX_E_NOT_OPEN : QX_E_REQUEST;
}

extern "C" QUENLIX_API int32_t Quenlix_Set_ScanSpeed(int32_t ScanClockMode, int32_t Scanclockvalue) {
  (void)ScanClockMode;
  (void)Scanclockvalue;
  return Board.BoardCount == 0 ? QX_E_NOT_OPEN : QX_E_REQUEST;
}
