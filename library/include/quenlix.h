/* Quenlix: the library that drives up to sixteen Quenlix USB analog-input boards.
 *
 * A flat C interface of 42 functions. Every function returns a signed 32-bit result: 0 for
 * success, a negative QX_E_* code for failure (a few also return positive values, as their
 * comments say). Results other than the return value go to caller-owned out-parameters; the
 * library never keeps a caller's pointer after returning and never hands out memory to free.
 *
 * A board is addressed by its board ID (0..15), read from the board when it is opened; only the
 * low 16 bits of a board_id argument count, so 65536 + 3 addresses board 3. The board with ID 0
 * is the master. Functions marked "all boards" apply to every open board in table order: every
 * board is attempted and the first failure in that order is returned.
 *
 * Every function but Quenlix_Open_Driver, Quenlix_Close_Driver and Quenlix_Set_All_Master
 * returns QX_E_NOT_OPEN while no board is open, before it looks at its arguments. A per-board
 * function then checks, in this order: QX_E_BAD_ID, QX_E_NO_BOARD, QX_E_NOT_STARTED (where the
 * board must be started), its own arguments, QX_E_NO_MEMORY, QX_E_REQUEST.
 *
 * A NULL pointer where the function writes or reads data is refused with QX_E_BUFFER_SHORT,
 * after the open and lookup checks and before anything is sent.
 *
 * Board events are posted through a QxWindow record (qx_window.h, included below), from the
 * library's own threads.
 */
#ifndef QUENLIX_H
#define QUENLIX_H

#include <stdint.h>

/* QxWindow: where board events are posted (Quenlix_Start_Driver). */
#include "qx_window.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUENLIX_BUILD)
#define QUENLIX_API __attribute__((visibility("default")))
#else
#define QUENLIX_API
#endif

/** \name Result codes */
/**@{*/
#define QX_SUCCESS 0                /**< Success. */
#define QX_E_NOT_OPEN (-1)          /**< No board is open; or the board's device is closed. */
#define QX_E_SELECTOR (-2)          /**< selector outside 0..5. */
#define QX_E_NO_BOARD (-4)          /**< The board ID is not in the table. */
#define QX_E_INPUT_MISMATCH (-5)    /**< The boards differ in differential input. */
#define QX_E_NOT_STARTED (-6)       /**< The board has not been started. */
#define QX_E_SAMPLING (-7)          /**< Sampling is already running on a board. */
#define QX_E_BAD_ID (-9)            /**< Board ID above 15. */
#define QX_E_REQUEST (-10)          /**< A request to a board failed; or no board was found. */
#define QX_E_DUPLICATE_ID (-11)     /**< Two boards report the same board ID. */
#define QX_E_CHANNEL_MISMATCH (-12) /**< The boards have different channel counts. */
#define QX_E_CHANNELS (-13)         /**< no_ch outside 1..16. */
#define QX_E_RANGE (-14)            /**< range outside 0..3. */
#define QX_E_AD_CODE (-15)          /**< ad_code other than 0 or 1. */
#define QX_E_INPUT_MODE (-16)       /**< inp_mode other than 0 or 1. */
#define QX_E_NO_MASTER (-17)        /**< No board with ID 0 is open. */
#define QX_E_NO_MEMORY_SIZE (-18)   /**< Pre-trigger mode without a memory size. */
#define QX_E_TRIGGER_MODE (-19)     /**< trg_mode outside 0..2; or not in pre-trigger mode. */
#define QX_E_TRIGGER_SOURCE (-20)   /**< trg_source not valid. */
#define QX_E_TRIGGER_TYPE (-21)     /**< trg_type not valid. */
#define QX_E_TRIGGER_LEVEL (-22)    /**< Trigger levels not valid. */
#define QX_E_CLOCK_SOURCE (-23)     /**< clk_source outside 0..5. */
#define QX_E_CLOCK_MODE (-24)       /**< Mode selector other than 0 or 1. */
#define QX_E_CLOCK_PERIOD (-25)     /**< Clock period or unit out of range. */
#define QX_E_INTERVAL (-27)         /**< Interval too short, or scan time out of range. */
#define QX_E_NO_SCANS (-30)         /**< Scan count 0. */
#define QX_E_NOT_LOOP (-31)         /**< Loop sampling is not selected. */
#define QX_E_TRANSFER_SIZE (-32)    /**< Transfer size code outside 0..13. */
#define QX_E_NOT_ACQUIRED (-33)     /**< The requested scans have not been acquired. */
#define QX_E_BUFFER_SHORT (-34)     /**< The caller's buffer is too short (or NULL). */
#define QX_E_NOT_HELD (-35)         /**< Buffer too short, or the scans are not held. */
#define QX_E_MEMORY_SIZE (-36)      /**< Memory_size outside 0..7. */
#define QX_E_NOT_READY (-37)        /**< A board did not report ready within 20 s. */
#define QX_E_RELEASE (-38)          /**< Releasing a sample buffer failed. */
#define QX_E_BUSY_SAMPLING (-39)    /**< Sampling is running on the board. */
#define QX_E_POLARITY (-40)         /**< Polarity above 1. */
#define QX_E_CLOCK_RATIO (-41)      /**< Clock ratio or scan value out of range. */
#define QX_E_COUNT_DEFERRED (-42)   /**< Scan list sent; channel count waits for the trigger. */
#define QX_E_MONITOR (-43)          /**< Creating a library thread failed. */
#define QX_E_DRIVER_STOPPED (-44)   /**< The driver is not started, or a stop is under way. */
#define QX_E_NO_MEMORY (-45)        /**< Allocating a buffer failed. */
#define QX_E_SERIAL_PREFIX (-99)    /**< The serial number lacks the model prefix. */
/**@}*/

/** Returns a short English text for a result code; "unknown result" for other values. */
static inline const char* Quenlix_ResultText(int32_t code) {
  switch (code) {
    case QX_SUCCESS:
      return "success";
    case QX_E_NOT_OPEN:
      return "no board is open";
    case QX_E_SELECTOR:
      return "selector outside 0..5";
    case QX_E_NO_BOARD:
      return "board ID not in the table";
    case QX_E_INPUT_MISMATCH:
      return "boards differ in differential input";
    case QX_E_NOT_STARTED:
      return "board not started";
    case QX_E_SAMPLING:
      return "sampling already running";
    case QX_E_BAD_ID:
      return "board ID above 15";
    case QX_E_REQUEST:
      return "request to the board failed";
    case QX_E_DUPLICATE_ID:
      return "two boards report the same ID";
    case QX_E_CHANNEL_MISMATCH:
      return "boards have different channel counts";
    case QX_E_CHANNELS:
      return "channel count outside 1..16";
    case QX_E_RANGE:
      return "range outside 0..3";
    case QX_E_AD_CODE:
      return "A/D code not 0 or 1";
    case QX_E_INPUT_MODE:
      return "input mode not 0 or 1";
    case QX_E_NO_MASTER:
      return "no master board (ID 0)";
    case QX_E_NO_MEMORY_SIZE:
      return "pre-trigger mode without memory size";
    case QX_E_TRIGGER_MODE:
      return "trigger mode not valid";
    case QX_E_TRIGGER_SOURCE:
      return "trigger source not valid";
    case QX_E_TRIGGER_TYPE:
      return "trigger type not valid";
    case QX_E_TRIGGER_LEVEL:
      return "trigger levels not valid";
    case QX_E_CLOCK_SOURCE:
      return "clock source outside 0..5";
    case QX_E_CLOCK_MODE:
      return "mode selector not 0 or 1";
    case QX_E_CLOCK_PERIOD:
      return "clock period or unit out of range";
    case QX_E_INTERVAL:
      return "interval too short or out of range";
    case QX_E_NO_SCANS:
      return "scan count 0";
    case QX_E_NOT_LOOP:
      return "loop sampling not selected";
    case QX_E_TRANSFER_SIZE:
      return "transfer size code outside 0..13";
    case QX_E_NOT_ACQUIRED:
      return "scans not acquired";
    case QX_E_BUFFER_SHORT:
      return "buffer too short";
    case QX_E_NOT_HELD:
      return "buffer too short or scans not held";
    case QX_E_MEMORY_SIZE:
      return "memory size outside 0..7";
    case QX_E_NOT_READY:
      return "board not ready within 20 s";
    case QX_E_RELEASE:
      return "releasing a sample buffer failed";
    case QX_E_BUSY_SAMPLING:
      return "sampling is running on the board";
    case QX_E_POLARITY:
      return "polarity above 1";
    case QX_E_CLOCK_RATIO:
      return "clock ratio or scan value out of range";
    case QX_E_COUNT_DEFERRED:
      return "channel count deferred until the trigger is set";
    case QX_E_MONITOR:
      return "creating a library thread failed";
    case QX_E_DRIVER_STOPPED:
      return "driver not started or stop under way";
    case QX_E_NO_MEMORY:
      return "allocating a buffer failed";
    case QX_E_SERIAL_PREFIX:
      return "serial number lacks the model prefix";
    default:
      return "unknown result";
  }
}

/** The board model's prefix: every serial number begins with these five characters. */
#define QX_SERIAL_PREFIX "QLX16"

/** Window message number of board events: wParam a board ID, lParam an event code. */
#define QX_BOARD_EVENT_MESSAGE 6166

/** \name Board event codes (lParam) */
/**@{*/
#define QX_EVENT_FINISHED                                                                 \
  0                             /**< Run finished on every board (wParam 0); or an EEPROM \
                                     operation ended a board's run (wParam its ID). */
#define QX_EVENT_BOARD_ERROR 1  /**< Board 0 reported status byte 0 bit 3. */
#define QX_EVENT_LOST 2         /**< A request to the board failed (wParam its ID). */
#define QX_EVENT_TRIGGER 3      /**< Trigger detected (mask 0x01, board 0). */
#define QX_EVENT_PROGRESS 4     /**< Transfer progress (mask 0x02). */
#define QX_EVENT_WRAP 5         /**< Ring buffer wrapped (mask 0x04). */
#define QX_EVENT_SERVICE 6      /**< Service request pending (mask 0x08, once per mask). */
#define QX_EVENT_STATUS_BIT5 7  /**< Status byte 1 bit 5 (mask 0x10, board 0, once). */
#define QX_EVENT_BOARD_ERROR2 8 /**< Board 0 reported status byte 0 bit 4. */
#define QX_EVENT_NO_DATA 9      /**< Finished while triggered with no word transferred. */
/**@}*/

/** \name Event mask bits (Quenlix_Plus_Message)
 * Each bit allows one optional event. A board's mask is 0 after Quenlix_Open_Driver; bits
 * outside QX_EVENT_MASK_ALL are stored and ignored. */
/**@{*/
/** QX_EVENT_TRIGGER, posted by board 0 only. Stays set. */
#define QX_EVENT_MASK_TRIGGER 0x01
/** QX_EVENT_PROGRESS. Stays set. */
#define QX_EVENT_MASK_PROGRESS 0x02
/** QX_EVENT_WRAP. Stays set. */
#define QX_EVENT_MASK_WRAP 0x04
/** QX_EVENT_SERVICE. Cleared when the event is posted: one event per setting. An application
 * that sets it usually also sets the polarity with Quenlix_Set_ServiceReq_Pol. */
#define QX_EVENT_MASK_SERVICE 0x08
/** QX_EVENT_STATUS_BIT5, posted by board 0 only. Cleared when the event is posted. */
#define QX_EVENT_MASK_STATUS_BIT5 0x10
/** Every optional event. */
#define QX_EVENT_MASK_ALL 0x1F
/** The Tavrel console's mask for board 0: trigger, progress, wrap and service request. */
#define QX_EVENT_MASK_DEFAULT_MASTER \
  (QX_EVENT_MASK_TRIGGER | QX_EVENT_MASK_PROGRESS | QX_EVENT_MASK_WRAP | QX_EVENT_MASK_SERVICE)
/** The Tavrel console's mask for the other boards: progress and wrap. */
#define QX_EVENT_MASK_DEFAULT_OTHER (QX_EVENT_MASK_PROGRESS | QX_EVENT_MASK_WRAP)
/**@}*/

/** \name Status bits (Quenlix_Get_Status: status[0] holds byte 0, status[1] byte 1) */
/**@{*/
/** Byte 0: the board is sampling. */
#define QX_STATUS0_RUNNING 0x01
/** Byte 0: board error (the FIFO overflowed); board 0 posts QX_EVENT_BOARD_ERROR. */
#define QX_STATUS0_ERROR 0x08
/** Byte 0: board error; board 0 posts QX_EVENT_BOARD_ERROR2. */
#define QX_STATUS0_ERROR2 0x10
/** Byte 0: the board has finished sampling. */
#define QX_STATUS0_FINISHED 0x80
/** Byte 1: the trigger has occurred. */
#define QX_STATUS1_TRIGGERED 0x01
/** Byte 1: a ring transfer has wrapped; set by the library, not the board. */
#define QX_STATUS1_RING_WRAPPED 0x08
/** Byte 1: the pre-trigger memory has wrapped: of its W words it holds W / N whole scans (N the
 * channel count, rounded down), the newest ending at the board's write position; the
 * W mod N words before the oldest are part of a scan and never handed out. The pre-trigger
 * scan count is then the write position in whole scans. */
#define QX_STATUS1_MEMORY_WRAPPED 0x10
/** Byte 1: the bit that QX_EVENT_STATUS_BIT5 reports. */
#define QX_STATUS1_BIT5 0x20
/**@}*/

/** Finds, opens and identifies the boards, and resets the board table.
 * \param num_board out: number of board interfaces found (boards whose ID could not be read
 *        included); written only on success
 * \param board_no out: 16 cells, the IDs of the boards in table order, 255 after the last
 * \returns 0; QX_E_BUFFER_SHORT if either pointer is NULL; QX_E_REQUEST if no board interface
 *   was found; QX_E_NO_MASTER if no board has ID 0; QX_E_DUPLICATE_ID if two boards share an
 *   ID. While the driver is started, it is stopped and closed first, so no device is pulled
 *   from under a running thread. */
QUENLIX_API int32_t Quenlix_Open_Driver(uint16_t* num_board, uint16_t* board_no);

/** Ends the worker and monitor threads and closes the started boards' devices.
 * Sends nothing to the boards. \returns 0 always. */
QUENLIX_API int32_t Quenlix_Close_Driver(void);

/** Starts every open board (all boards), creates its worker thread and the monitor thread.
 * \param window where board events are posted; copied; NULL posts no events
 * \returns 0; QX_E_NOT_OPEN (also when a board's device was closed); QX_E_BAD_ID;
 *   QX_E_NO_BOARD; QX_E_REQUEST; QX_E_NOT_READY; QX_E_MONITOR; QX_E_NO_MEMORY */
QUENLIX_API int32_t Quenlix_Start_Driver(QxWindow* window);

/** Pauses the monitor, stops every board's transfer and board, releases the host buffers.
 * \returns 0; QX_E_NOT_OPEN; QX_E_DRIVER_STOPPED if the driver is not started; QX_E_BAD_ID;
 *   QX_E_NO_BOARD; QX_E_NOT_STARTED; QX_E_REQUEST; QX_E_RELEASE; QX_E_NO_MEMORY */
QUENLIX_API int32_t Quenlix_Stop_Driver(void);

/** Sends the scan list and range, and the channel count once a trigger is set.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param no_ch channels per scan, 1..16; stored even when its request is held back
 * \param scan_order no_ch channel numbers 0..15, entry i scanned at position i (not checked;
 *   the low 8 bits are sent)
 * \param range input range of the whole list: 0 +-10.24 V, 1 +-5.12 V, 2 +-2.56 V,
 *   3 +-1.28 V
 * \returns 0; QX_E_COUNT_DEFERRED when the list went out but the count waits for the first
 *   successful Quenlix_Set_Trigger since open (call this again after it before starting);
 *   QX_E_CHANNELS; QX_E_RANGE; QX_E_BUFFER_SHORT for a NULL scan_order; the common codes */
QUENLIX_API int32_t Quenlix_Set_SampCh(int32_t board_id, int32_t no_ch, int32_t* scan_order,
                                       int32_t range);

/** Sets the input mode and the output code of the board's samples.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param inp_mode 0 single-ended, 1 differential (input-mode bit 0x40); other values:
 *   QX_E_INPUT_MODE, nothing changed
 * \param ad_code 0 straight binary (0x0000 is the range's negative full scale, 0x8000 0 V),
 *   1 two's complement (bit 0x02); other values: QX_E_AD_CODE, nothing sent, but the cached
 *   input mode already holds the new inp_mode (Quenlix_Start_Samp compares it across boards)
 * \returns 0; QX_E_INPUT_MODE; QX_E_AD_CODE; the common codes */
QUENLIX_API int32_t Quenlix_Set_InpMode(int32_t board_id, int32_t inp_mode, int32_t ad_code);

/** Sets the trigger of every board (all boards), as run-control bits and a trigger code.
 *
 * A board other than ID 0 is a slave unless Quenlix_Set_All_Master is on: it follows the
 * master's trigger, so sources 1 and 2 both give it the external trigger, its trg_type is not
 * checked and its trigger code is 0x88 (source 0) or 0x48. Call Quenlix_Set_All_Master before,
 * Quenlix_Set_SampLoop after (trigger mode 2 overwrites the ring bit). A successful call also
 * sends a channel count that Quenlix_Set_SampCh held back (QX_E_COUNT_DEFERRED).
 *
 * The eleven trigger kinds as (trg_source, trg_type): software (0, any); internal level +
 * (1, 3), level - (1, 2), edge rising (1, 1), edge falling (1, 0), out of range (1, 4), in
 * range (1, 5), dual slope + (1, 7), dual slope - (1, 6); external edge rising (2, 1), external
 * edge falling (2, 0).
 *
 * \param trg_mode 0 post-trigger: the run holds the scans after the trigger; 1 pre-trigger:
 *   the board also keeps the scans before it in its memory (needs a memory size from
 *   Quenlix_Set_Memory, else Quenlix_Start_Samp gives QX_E_NO_MEMORY_SIZE); 2 trigger mode 2:
 *   run-control byte 0x80 (kRunTriggerMode2 in qx/protocol.h) with every other bit cleared,
 *   the single-run bit included (the board still ends the run after its scans). While the
 *   byte stays exactly 0x80 (StopFunc not 1, no Quenlix_Set_SampLoop(0) since) the divider
 *   minimum of Quenlix_Set_Clock set_mode 1 does not apply. Other values: QX_E_TRIGGER_MODE.
 * \param trg_source 0 software (trigger code 0x80): the trigger comes at once when sampling
 *   starts, so a pre-trigger run keeps no history (the library does not refuse it); 1 internal
 *   (0x20): a condition on the first channel of the scan list against the two levels; 2
 *   external (0x40): an edge of the trigger input. Other values: QX_E_TRIGGER_SOURCE.
 * \param trg_type ignored for source 0. Source 1: 0 falls through trig_level1 (bits 0x08),
 *   1 rises through trig_level1 (0x18), 2 below trig_level1 (0x00), 3 above trig_level1
 *   (0x10), 4 out of range: below trig_level1 or above trig_level2 (0x14), 5 in range: from
 *   trig_level1 to trig_level2 (0x04), 6 dual slope -: falls through either level (0x0C), 7
 *   dual slope +: rises through either level (0x1C). Source 2: 0 falling edge, 1 rising edge.
 *   Other values on a master: QX_E_TRIGGER_TYPE.
 * \param trig_level1 lower level, a code 0..255 compared with the high byte of the sample's
 *   straight-binary code: level L is -F + L x F / 128 volts for the range's full scale F
 *   (0 is -F, 128 is 0 V, 255 is F x 127 / 128), whatever the output code. Only its low 8
 *   bits are sent.
 * \param trig_level2 upper level, the same codes; sent as a 16-bit value of which the board
 *   uses the low 8 bits. trig_level1 must be below trig_level2 (compared as signed 32-bit
 *   values, for every source, software included), and for trg_type 4 and 5 (whatever the
 *   source) at least 2 below; otherwise QX_E_TRIGGER_LEVEL. Keep both within 0..255: the
 *   check looks at the whole values, the board at the low bytes.
 * \param StopFunc 1 sets the stop-function bit 0x04 of the run-control byte; any other value
 *   clears it.
 * \returns 0; QX_E_TRIGGER_MODE; QX_E_TRIGGER_SOURCE; QX_E_TRIGGER_TYPE; QX_E_TRIGGER_LEVEL;
 *   QX_E_REQUEST when the trigger or the held-back channel count request failed; the common
 *   codes. The checks run in the order of the arguments; a board's run-control byte and
 *   trigger code keep what an earlier step wrote when a later check fails. */
QUENLIX_API int32_t Quenlix_Set_Trigger(int32_t trg_mode, int32_t trg_source, int32_t trg_type,
                                        int32_t trig_level1, int32_t trig_level2, int32_t StopFunc);

/** Sets the sampling clock of every board (all boards): the clock-source byte and the 32-bit
 * divider that paces the scans. The numbers are taken as unsigned 32-bit values, so a negative
 * one is a very large one.
 *
 * Uses the channel count N of the last Quenlix_Set_SampCh (1 after open): call that first, and
 * Quenlix_Set_All_Master before. Quenlix_Set_ScanSpeed uses the clock base chosen here: call
 * it after. A slave (a board other than ID 0 while Quenlix_Set_All_Master is off) runs from
 * the master's clock: it gets the external clock (byte 0x10; 0x30 for clk_source 1, 4 and 5)
 * divided by 1, and only set_mode is checked.
 *
 * \param clk_source 0 internal 20 MHz (byte 0x00); 1 internal 16.384 MHz (0x20,
 *   kClockBase16M in qx/protocol.h); 2 external clock, falling edges (0x10, kClockExternal);
 *   3 external clock, rising edges (0x90, kClockRisingEdge too); 4 and 5 as 2 and 3 with the
 *   16.384 MHz base for the scan clock (0x30, 0xB0). The scan clock of sources 0, 2 and 3 runs
 *   on the 20 MHz base. Other values on a master: QX_E_CLOCK_SOURCE.
 * \param set_mode 0 time_unit is the sampling period in the unit clk_period names; 1
 *   time_unit is the divider itself and clk_period and exclk_freq are not used. Other values:
 *   QX_E_CLOCK_MODE.
 * \param time_unit the number, whatever its name says. set_mode 0: the sampling period (the
 *   time from one scan to the next), rounded down to a multiple of N microseconds; under
 *   4 microseconds per channel (period / N below 4 us) gives QX_E_INTERVAL. set_mode 1: the
 *   divider, in counts of the clock (50 ns at 20 MHz, 1 / 16.384 us at 16.384 MHz, one cycle
 *   of an external clock); N x divider below 80 (source 0) or 66 (source 1) gives
 *   QX_E_CLOCK_RATIO, except in trigger mode 2 (see Quenlix_Set_Trigger); external sources
 *   have no minimum.
 * \param clk_period the unit code of time_unit, whatever its name says: 0 s, 1 ms, 2 us;
 *   other values give QX_E_CLOCK_PERIOD (set_mode 0 only). The rounded period T may be at most
 *   214,748,364 us on source 0 (divider T x 20) and 262,143,999 us on source 1 (divider
 *   N x ((T / N x 16384 + 616) / 1000)); a longer one gives QX_E_CLOCK_PERIOD.
 * \param exclk_freq the external clock's frequency in Hz, for set_mode 0 with sources 2 to 5:
 *   the divider is T over the clock's period (10^12 / exclk_freq ps, truncated), rounded up,
 *   at least 1. Zero or negative, or a divider above 32 bits, gives QX_E_CLOCK_PERIOD. Not
 *   used otherwise.
 * \returns 0; QX_E_CLOCK_SOURCE; QX_E_CLOCK_MODE; QX_E_CLOCK_PERIOD; QX_E_INTERVAL;
 *   QX_E_CLOCK_RATIO; the common codes. Checked in the order source, set_mode, clk_period,
 *   interval, period limit or frequency, ratio; the clock-source byte is kept when a later
 *   check fails. */
QUENLIX_API int32_t Quenlix_Set_Clock(int32_t clk_source, int32_t set_mode, int32_t time_unit,
                                      int32_t clk_period, int32_t exclk_freq);

/** Sets the scan clock of every board (all boards): the 16-bit divider that paces the
 * channels within one scan. Its base is the one the last Quenlix_Set_Clock chose (16.384 MHz
 * for clk_source 1, 4 and 5, else 20 MHz): call that first. Waits 1 ms before the request.
 * \param ScanClockMode 0 Scanclockvalue is the interval from one channel to the next in
 *   microseconds; 1 it is the divider itself. Other values: QX_E_CLOCK_MODE.
 * \param Scanclockvalue mode 0: 4..3276 us on the 20 MHz base (divider x 20), 4..3999 us on
 *   the 16.384 MHz base (divider (us x 16384 + 616) / 1000); outside: QX_E_INTERVAL. Mode 1:
 *   counts of the base, 80..65535 (20 MHz) or 66..65535 (16.384 MHz), that is at least about
 *   4 us; outside: QX_E_CLOCK_RATIO.
 * \returns 0; QX_E_CLOCK_MODE; QX_E_INTERVAL; QX_E_CLOCK_RATIO; the common codes */
QUENLIX_API int32_t Quenlix_Set_ScanSpeed(int32_t ScanClockMode, int32_t Scanclockvalue);

/** Sets the board's pre-trigger memory size.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param Memory_size 0 none, 1..7: that many times 1,048,576 words (2 MiB) of history;
 *   pre-trigger mode (Quenlix_Set_Trigger trg_mode 1) needs 1 or more. Other values:
 *   QX_E_MEMORY_SIZE.
 * \returns 0; QX_E_MEMORY_SIZE; the common codes */
QUENLIX_API int32_t Quenlix_Set_Memory(int32_t board_id, int32_t Memory_size);

/** Sets the transfer block size of every board (all boards). Sends nothing.
 * \param transfersize code 0..13: blocks of 2^code scans (N x 2^(code + 1) bytes for the
 *   channel count N of the last Quenlix_Set_SampCh; call that first). 16,384 bytes after open.
 * \returns 0; QX_E_TRANSFER_SIZE; the common codes */
QUENLIX_API int32_t Quenlix_Set_TransferSize(int32_t transfersize);

/** Selects ring (loop) sampling when ringmode is nonzero, a single run when it is 0 (all
 * boards, all sixteen slots). Sends nothing; call it after Quenlix_Set_Trigger.
 * \param ringmode nonzero ring sampling (the run goes on until Quenlix_Stop_Samp_Loop or
 * Quenlix_Stop_Samp), 0 a single run \returns 0; QX_E_NOT_OPEN */
QUENLIX_API int32_t Quenlix_Set_SampLoop(int32_t ringmode);

/** Makes every board act as master when flag is nonzero: each takes its own trigger and
 * clock settings instead of following board 0. 0 restores the master and slaves. Call it
 * before Quenlix_Set_Trigger and Quenlix_Set_Clock. Kept across close and open.
 * \param flag nonzero every board master, 0 board 0 master and the others slaves
 * \returns 0; QX_E_NO_MASTER when no board with ID 0 is open (the setting is unchanged) */
QUENLIX_API int32_t Quenlix_Set_All_Master(int32_t flag);

/** Clears status flags on the board. Also while it samples.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param flags bits 0..4 clear status byte 0 bits 3..7 (bit 0 QX_STATUS0_ERROR, bit 1
 *   QX_STATUS0_ERROR2, bit 4 QX_STATUS0_FINISHED); bits 5..8 clear status byte 1 bits 0..3
 *   (bit 5 QX_STATUS1_TRIGGERED, bit 8 QX_STATUS1_RING_WRAPPED, which the library clears at
 *   once, before the request). Other bits are ignored; 255 clears byte 0 bits 3..7 and byte 1
 *   bits 0..2.
 * \returns 0; the common codes */
QUENLIX_API int32_t Quenlix_Clear_Flags(int32_t board_id, int32_t flags);

/** Reads one scan of the current scan list. Works on a board that is not started.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param buffer out: N 16-bit samples in scan-list order, N the channel count of the last
 *   Quenlix_Set_SampCh, in the output code of Quenlix_Set_InpMode; bytes past them untouched
 * \param size bytes in buffer, at least 2 x N
 * \returns 0; QX_E_BUFFER_SHORT when size is below 2 x N or buffer is NULL (nothing sent);
 *   QX_E_REQUEST when the request failed or the scan came short (buffer untouched); the
 *   common codes */
QUENLIX_API int32_t Quenlix_Get_OneScan(int32_t board_id, int16_t* buffer, int32_t size);

/** Writes the four auxiliary outputs. While the board samples the value is only recorded,
 * and its worker's next status poll carries it to the board.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param value bit n drives output n; only the low 4 bits count
 * \returns 0; the common codes */
QUENLIX_API int32_t Quenlix_Out_Aux(int32_t board_id, int32_t value);

/** Reads the auxiliary input byte (while sampling, as the worker's last status poll read it).
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param state out: the input byte; untouched on failure
 * \returns 0; QX_E_BUFFER_SHORT for a NULL state; the common codes */
QUENLIX_API int32_t Quenlix_In_Aux(int32_t board_id, uint8_t* state);

/** Sets the polarity of the service-request input.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param polarity 0 or 1; only the low 16 bits count, so 0x10001 is 1; others: QX_E_POLARITY
 * \returns 0; QX_E_POLARITY; the common codes */
QUENLIX_API int32_t Quenlix_Set_ServiceReq_Pol(int32_t board_id, int32_t polarity);

/** Reads the service-request state (while sampling, as the worker's last status poll read it).
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param state out: nonzero while a request is pending; untouched on failure
 * \returns 0; QX_E_BUFFER_SHORT for a NULL state; the common codes */
QUENLIX_API int32_t Quenlix_Get_ServiceReq(int32_t board_id, uint8_t* state);

/** Clears a pending service request.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \returns 0; QX_E_BUSY_SAMPLING while the board samples; the common codes */
QUENLIX_API int32_t Quenlix_Clear_ServiceReq(int32_t board_id);

/** Reads the board's hardware status block.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \returns 0; the common codes */
QUENLIX_API int32_t Quenlix_Get_HardwareStatus(int32_t board_id);

/** Reads or writes one of the board's six 24-bit memory address registers.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param selector 0..3 read that register into *address; 4 and 5 write the low 24 bits of
 *   *address into that register; other values (negative ones included): QX_E_SELECTOR
 * \param address in or out, as selector says
 * \returns 0; QX_E_SELECTOR; QX_E_BUFFER_SHORT for a NULL address; QX_E_REQUEST; the common
 *   codes. While the board samples it returns 0 at once: nothing is sent, *address is
 *   untouched and selector is not checked. */
QUENLIX_API int32_t Quenlix_Get_MemoryAddress(int32_t board_id, int32_t selector,
                                              uint32_t* address);

/** Reports the library version (0x105) while a board is open.
 * \param version out: 0x105
 * \returns 0; QX_E_NOT_OPEN; QX_E_BUFFER_SHORT for a NULL version */
QUENLIX_API int32_t Quenlix_Get_LibVer(int32_t* version);

/** Reads the firmware version.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param version out: the board's 16-bit version number, zero-extended
 * \returns 0; QX_E_BUFFER_SHORT for a NULL version; the common codes */
QUENLIX_API int32_t Quenlix_Get_FirmVer(int32_t board_id, int32_t* version);

/** Erases the board's ROM. Works on a board that is not started.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \returns 0; the common codes */
QUENLIX_API int32_t Quenlix_EraseRom(int32_t board_id);

/** Runs an EEPROM operation on the board. The workers and the monitor send nothing meanwhile;
 * a run in progress ends: each polling worker posts QX_EVENT_FINISHED with its board ID.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param mode the operation, sent as a 16-bit value (higher bits dropped); the board defines
 *   the codes and the library refuses none. Mode 0 blocks for 3 s after the request, also
 *   when it failed.
 * \returns 0; QX_E_REQUEST; the common codes */
QUENLIX_API int32_t Quenlix_Handring_Eeprom(int32_t board_id, int32_t mode);

/** Writes one byte of the board's calibration store. Needs a started board.
 *
 * The store is addressed by a 16-bit address: cal_bank is its high byte, cal_item its low
 * byte. The library gives the addresses and bytes no meaning and refuses no value: it sends
 * the low 8 bits of each (the board defines what each address holds).
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param cal_item the item within the bank, 0..255 (higher bits are dropped)
 * \param cal_data the byte to write, 0..255 (higher bits are dropped)
 * \param cal_bank the bank, 0..255 (higher bits are dropped)
 * \returns 0; QX_E_REQUEST when the board refused it; the common codes */
QUENLIX_API int32_t Quenlix_Set_Calibration(int32_t board_id, int32_t cal_item, int32_t cal_data,
                                            int32_t cal_bank);

/** Reads one byte of the board's calibration store, at the address Quenlix_Set_Calibration
 * describes. Needs a started board. Arguments in the same order as the write's.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param cal_item the item within the bank, 0..255 (higher bits are dropped)
 * \param cal_data out: the byte; untouched on failure
 * \param cal_bank the bank, 0..255 (higher bits are dropped)
 * \returns 0; QX_E_BUFFER_SHORT for a NULL cal_data; QX_E_REQUEST when the read failed; the
 *   common codes */
QUENLIX_API int32_t Quenlix_Get_Calibration(int32_t board_id, int32_t cal_item, uint8_t* cal_data,
                                            int32_t cal_bank);

/** Reads the serial number. Works on a board that is not started.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param buffer out: the 13 characters and a terminating zero; untouched on failure
 * \param size bytes in buffer, at least 14
 * \returns 0; QX_E_BUFFER_SHORT when size is below 14 or buffer is NULL; the common codes */
QUENLIX_API int32_t Quenlix_Get_SerialNumber(int32_t board_id, char* buffer, int32_t size);

/** Writes the 13-character serial number. Works on a board that is not started.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param serial 13 characters; reading stops early at a terminating zero (the rest is sent as
 *   zeros)
 * \returns 0; QX_E_SERIAL_PREFIX when it does not begin with QX_SERIAL_PREFIX (nothing sent);
 *   QX_E_BUFFER_SHORT for NULL; the common codes */
QUENLIX_API int32_t Quenlix_Set_SerialNumber(int32_t board_id, const char* serial);

/** Reads the board's 62-byte parameter block. Works on a board that is not started.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param buffer out: the 62 bytes as the board sends them; bytes past them untouched
 * \param size bytes in buffer, at least 62
 * \returns 0; QX_E_BUFFER_SHORT when size is below 62 or buffer is NULL; the common codes */
QUENLIX_API int32_t Quenlix_Get_MultiPalams(int32_t board_id, uint8_t* buffer, int32_t size);

/** Sets the device power state. Works on a board that is not started.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param power_state any value: passed unchanged, as 4 bytes little-endian, to the device
 *   driver's power-state control; the library gives the values no meaning. The Linux USB
 *   backend keeps the value (0 until set) for Quenlix_GetPowerState and changes nothing on
 *   the board.
 * \returns 0; QX_E_REQUEST when the driver refused it (a board that is gone); the common
 *   codes */
QUENLIX_API int32_t Quenlix_SetPowerState(int32_t board_id, int32_t power_state);

/** Reads the device power state. Works on a board that is not started.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param power_state out: the driver's power state, the last value Quenlix_SetPowerState
 *   passed on the Linux backends
 * \returns 0; QX_E_REQUEST when the driver refused it (*power_state untouched);
 *   QX_E_BUFFER_SHORT for a NULL power_state; the common codes */
QUENLIX_API int32_t Quenlix_GetPowerState(int32_t board_id, int32_t* power_state);

/** Starts sampling on every board, the others first and board 0 last (all boards).
 * \param scans scans each board delivers after its trigger
 * \returns 0; a positive value for a board whose settings are incomplete (the missing
 *   configuration bits) or whose buffer could not be allocated; QX_E_SAMPLING;
 *   QX_E_CHANNEL_MISMATCH; QX_E_INPUT_MISMATCH; QX_E_NO_SCANS; QX_E_NO_MEMORY_SIZE; the
 *   common codes */
QUENLIX_API int32_t Quenlix_Start_Samp(int32_t scans);

/** Stops sampling on every board (all boards). \returns 0; the common codes */
QUENLIX_API int32_t Quenlix_Stop_Samp(void);

/** Ends ring sampling on every board (all boards).
 * \returns 0; QX_E_NOT_LOOP; the common codes */
QUENLIX_API int32_t Quenlix_Stop_Samp_Loop(void);

/** Reports a board's run state.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param scans out: scans transferred \param preScans out: scans in pre-trigger memory; once
 *   it has wrapped (QX_STATUS1_MEMORY_WRAPPED), the board's write position in whole scans
 * \param status out: two values, status bytes 0 and 1
 * \returns 1 while the board samples or its worker has not parked; 0 when idle;
 *   QX_E_BUFFER_SHORT for a NULL pointer; the common codes */
QUENLIX_API int32_t Quenlix_Get_Status(int32_t board_id, int32_t* scans, int32_t* preScans,
                                       int32_t* status);

/** Sets the board's event mask (bit 0 trigger, 1 progress, 2 wrap, 3 service request, 4 status
 * bit 5). Sends nothing and does not need a started board.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param mask QX_EVENT_MASK_* bits; see "Event mask bits" above
 * \returns 0; QX_E_NOT_OPEN; QX_E_BAD_ID; QX_E_NO_BOARD */
QUENLIX_API int32_t Quenlix_Plus_Message(int32_t board_id, int32_t mask);

/** Copies count scans from scan start of the last run into dest, after zero-filling destBytes
 * bytes of it. Never reads outside the run's buffer.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param count scans to copy (N words each, N the channel count); 0 copies nothing
 * \param start index of the first scan in the run's buffer, 0 the first it received
 * \param dest out: count scans of N samples in scan-list order
 * \param destBytes bytes in dest, at least count x N x 2; a negative length is refused
 * \returns 0; QX_E_NOT_ACQUIRED when (single mode) the scans have not arrived yet, or when the
 *   range runs past the run's buffer (also in ring mode, and before any run);
 *   QX_E_BUFFER_SHORT when destBytes is negative or below count scans, or dest is NULL; the
 *   common codes. dest is untouched on every failure. */
QUENLIX_API int32_t Quenlix_Read_DllData(int32_t board_id, int32_t count, int32_t start,
                                         int16_t* dest, int32_t destBytes);

/** Copies the newest count pre-trigger scans, oldest first, into dest, after zero-filling
 * destBytes bytes of it. Never reads outside the pre-trigger image. A wrapped memory of W words
 * holds W / N whole scans (rounded down), the newest ending at the board's write position.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param count scans wanted, 0 or more; fewer are delivered when the memory holds fewer
 * \param dest out: the scans, N samples each in scan-list order, the last one the newest
 * \param destBytes bytes in dest, at least count x N x 2; a negative length is refused
 * \returns the number of scans delivered; QX_E_TRIGGER_MODE when the board is not in
 *   pre-trigger mode; QX_E_REQUEST when reading the board's memory into the image failed;
 *   QX_E_NOT_HELD when destBytes is negative or below count scans, dest is NULL, or no image
 *   holds the scans; the common codes. dest is untouched on every failure. */
QUENLIX_API int32_t Quenlix_Read_PriTrig_Buff(int32_t board_id, int32_t count, int16_t* dest,
                                              int32_t destBytes);

/** Copies count scans from scan start of the pre-trigger memory image into dest, oldest first,
 * after zero-filling destBytes bytes of it. A wrapped memory of W words holds W / N whole scans
 * (rounded down), the newest ending at the board's write position; a copy from it goes on from
 * the newest to the oldest again, and never includes the W mod N words of part scan before
 * the oldest. A copy from an unwrapped memory stops at the image end; the rest of dest stays
 * zero.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param count scans to copy, 0 or more
 * \param start index of the first scan, 0 the oldest held (the oldest whole scan of a wrapped
 *   memory), 0 or more
 * \param dest out: the scans, N samples each in scan-list order
 * \param destBytes bytes in dest, at least count x N x 2; a negative length is refused
 * \returns 0; QX_E_TRIGGER_MODE when the board is not in pre-trigger mode; QX_E_REQUEST when
 *   reading the board's memory into the image failed; QX_E_NOT_HELD when destBytes is
 *   negative or below count scans, dest is NULL, an unwrapped memory holds fewer scans, start
 *   lies past the image (past its whole scans when wrapped), count is more than the image, or
 *   there is no image; the common codes.
 *   dest is untouched on every failure. */
QUENLIX_API int32_t Quenlix_Read_DirectRam(int32_t board_id, int32_t count, int32_t start,
                                           int16_t* dest, int32_t destBytes);

/** Reads the board's sampling counter.
 * \param board_id the board (its board ID; only the low 16 bits count)
 * \param counter out: while the board samples, the counter of its worker's last status poll
 *   divided by the channel count (nothing is sent); otherwise the board's counter as it
 *   answers (words sampled), not divided. Untouched on failure.
 * \returns 0; QX_E_BUFFER_SHORT for a NULL counter; the common codes */
QUENLIX_API int32_t Quenlix_Get_Samplingnumber(int32_t board_id, int32_t* counter);

#ifdef __cplusplus
}
#endif

#endif /* QUENLIX_H */
