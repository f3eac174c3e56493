/* The simulated Quenlix board: attach, detach and configure simulated boards, turn their knobs,
 * inject failures and read the log of every transfer they saw. Exported by the platform
 * library; one process holds exactly one set of simulated boards, the one the library
 * enumerates.
 *
 * Knobs (QxSim_Set / QxSim_Get, or "/key=value" in a device list):
 *   ready_polls      readiness requests answered "not ready" before 0x2F; -1 never ready (0)
 *   id_fails         1: the ID request fails (0)
 *   pattern          0: counter pattern: sample k of scan s (numbered from the trigger scan,
 *                    negative before it) of board b is (uint16_t)(s * channels + k + 0x1000 * b);
 *                    1: waveforms: a sine, square, triangle or ramp per channel (1);
 *                    2: hash pattern, which never repeats within a run: sample k of scan s
 *                    (numbered as in the counter pattern) of board b is the low 16 bits of
 *                    the splitmix64 finaliser of x = (b << 56) + s * 16 + k (mod 2^64):
 *                      z = x + 0x9E3779B97F4A7C15
 *                      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9
 *                      z = (z ^ (z >> 27)) * 0x94D049BB133111EB
 *                      word = (uint16_t)(z ^ (z >> 31))
 *                    (unsigned 64-bit arithmetic, s as its two's complement), so a scan read
 *                    a ring lap or a memory step from its place does not match
 *   paced            1: scans in real time at the configured period; 0: as fast as read (1)
 *   trigger_after    scans from the start after which the trigger fires; -1: by condition (-1)
 *   available_words  if >= 0, every status poll reports this many words available (-1)
 *   status0_set      bits ORed into status byte 0 of every status answer (0)
 *   status1_set      bits ORed into status byte 1 of every status answer (0)
 *   service_request  service-request input pending (0)
 *   aux_in           auxiliary input byte (0)
 *   firmware_version firmware version as answered (0x0102)
 *   power_state      power state as answered (0)
 *   usb_latency_us   time each transfer takes, spent blocked (0)
 *   usb_bytes_per_us bulk bandwidth; 0 unlimited (0)
 *   detach_after     if >= 0, the cable is pulled after this many more transfers (-1)
 *   fifo_words       capacity of the post-trigger FIFO; overflow sets status byte 0 bit 3
 *                    (8388608)
 *   external_clock_hz frequency of the external sampling clock of a master (1000000)
 *   log              1: keep the request log (at most QX_SIM_LOG_BYTES a board); 0: keep none
 *                    (long runs, benchmarks) (1; quenlix-acq and the console, which never read
 *                    the log, start their boards with 0: "/log=1" in the device list keeps it)
 *   memory_fail_after if >= 0, a read-out of the pre-trigger memory delivers this many bytes,
 *                    then its bulk reads fail (-1)
 * QxSim_Get also answers the board's registers: "board_id", "detached", "started", "aux_out",
 * "range", "scan_0".."scan_15" (channel at each scan-list position), "channel_count",
 * "input_mode", "trigger_code", "trigger_level1", "trigger_level2", "clock_source",
 * "sample_divider", "scan_divider", "memory_control", "words_read" (post-trigger words the
 * host has read in the current run) and "run_elapsed_us" (microseconds since the last run
 * started).
 */
#ifndef QUENLIX_SIM_H
#define QUENLIX_SIM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Detaches every simulated board and clears faults and logs. */
void QxSim_Reset(void);

/** Sets the value a knob starts with on every board attached from now on, the boards of
 * QUENLIX_DEVICES included when called before anything has read it (a program's main() before
 * its first library call); a device list's "/key=value" still sets its own board's. Boards
 * attached before keep theirs. Returns 0, or -1 for a key that is no knob (or NULL). */
int QxSim_SetDefault(const char* key, long long value);

/** Attaches a board that answers board_id (0..255) to the ID request.
 * Returns its bus index (enumeration order), or -1 when board_id is out of range. */
int QxSim_Attach(int board_id);

/** Pulls a board's cable: every later transfer fails and it is not enumerated again; it keeps
 * its bus index and its log. Returns 0, or -1 for an unknown bus. */
int QxSim_Detach(int bus);

/** Replaces the device list (the syntax of QUENLIX_DEVICES).
 * Returns the number of boards, or -1 when list is NULL. A "sim:ID" entry with an ID of 16..255
 * attaches a board answering that ID, which the library leaves out of its table (it serves
 * IDs 0..15): the entry is reported like a malformed one (see QxSim_ListNote). */
int QxSim_Configure(const char* list);

/** Number of reports about the current device list (QUENLIX_DEVICES, or the latest
 * QxSim_Configure): one for each entry that was skipped (malformed, no backend serves it) or
 * whose board the library leaves out (a board ID above 15). */
int QxSim_ListNoteCount(void);

/** Copies report i (0 the first, in entry order) into text, NUL-terminated and cut to capacity
 * - 1 bytes (nothing is copied when text is NULL or capacity is 0), in the words written to
 * standard error without their "quenlix: " prefix, e.g.
 *   device list entry "sim:20" left out: the library serves board IDs 0..15 only
 *   device list entry "sim:x" skipped: board ID must be 0..255
 * Returns the report's whole length in bytes (without the NUL), or -1 for an unknown index. */
int QxSim_ListNote(int i, char* text, int capacity);

/** Sets a knob. Returns 0, or -1 for an unknown bus or key. */
int QxSim_Set(int bus, const char* key, long long value);

/** Reads a knob or a board register; -1 for an unknown bus or key. */
long long QxSim_Get(int bus, const char* key);

/** The next `times` control transfers with bRequest == request fail (request -1: any control
 * transfer; 0x100: bulk reads). Returns 0, or -1 for an unknown bus. */
int QxSim_FailRequest(int bus, int request, int times);

/** One transfer as the board saw it. */
typedef struct QxSimTransfer {
  uint8_t request_type; /**< bmRequestType of the setup packet; 0 for a bulk read */
  uint8_t request;      /**< bRequest; 0 for a bulk read */
  uint16_t value;       /**< wValue */
  uint16_t index;       /**< wIndex */
  uint16_t length;      /**< wLength */
  uint8_t endpoint;     /**< 0x86 for a bulk read, 0 otherwise */
  uint32_t bulk_bytes;  /**< bytes asked for by a bulk read */
  uint8_t data[64];     /**< data stage as sent (OUT) or answered (IN) */
  int32_t ok;           /**< 1 completed, 0 failed */
  uint32_t seq;         /**< order of this transfer among all boards' transfers */
  int64_t begin_ns;     /**< steady (monotonic) clock when the transfer began ... */
  int64_t end_ns;       /**< ... and when it ended, the bus's time included, in ns */
} QxSimTransfer;

/** A board keeps its last QX_SIM_LOG_LIMIT transfers; older ones are forgotten, so that a
   long run does not grow the log without bound (seq still counts every transfer). Its storage
   grows as the log fills, to QX_SIM_LOG_BYTES (6.5 MiB) at most, and is then reused. */
#define QX_SIM_LOG_LIMIT 65536
#define QX_SIM_LOG_BYTES ((long long)QX_SIM_LOG_LIMIT * (long long)sizeof(QxSimTransfer))

/** Number of logged transfers of a board, at most QX_SIM_LOG_LIMIT; -1 for an unknown bus. */
int QxSim_LogCount(int bus);

/** Copies logged transfer i of a board, 0 being the oldest kept. Returns 0, or -1 for an
   unknown bus or index. */
int QxSim_LogGet(int bus, int i, QxSimTransfer* out);

/** Forgets a board's logged transfers and frees their storage. */
void QxSim_LogClear(int bus);

/** Bytes a board's log holds now, at most QX_SIM_LOG_BYTES (0 for a board that has logged
   nothing); -1 for an unknown bus. */
long long QxSim_LogBytes(int bus);

#ifdef __cplusplus
}
#endif

#endif /* QUENLIX_SIM_H */
