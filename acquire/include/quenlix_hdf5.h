// Runs as HDF5 files that say where their data came from.
//
// Layout, format "quenlix-hdf5 3" (stable; the README describes it). The run is a NeXus
// NXentry: /run in a file of one run, a group of its own in a file of several (Open). Attribute
// names are those of the run's description (quenlix_run.h), written by its one serialiser:
//   /             format ("quenlix-hdf5 3"), NX_class "NXroot", default (the entry: "run", or
//                 the group created last).
//   <entry>       NX_class "NXentry", default ("board_<ID>" of the first board), format, and
//                 tool, library_version, start_time_utc (ISO 8601), host_name, invocation,
//                 ring, settings (JSON, as sent), boards (JSON: id, serial and firmware).
//   <entry>/board_<ID>          NXdata: signal "input", axes ["time", "channel"].
//   <entry>/board_<ID>/input    the codes, (rows, channels), pre-trigger rows first: uint16
//                 for straight binary, int16 for two's complement (the same words). Chunks
//                 of one channel's rows, shuffle + deflate unless compression is 0. Attributes:
//                 channels, sample_period_s, first_row_time_s, trigger_row, range, range_volts,
//                 input_mode, code, scale and offset, the board's id, serial and firmware,
//                 scale_factor and add_offset (float64: volts = code x scale_factor +
//                 add_offset, as CF readers decode it, equal to qxa::CodesToVolts to the last
//                 bit), units "V" (of the decoded values), long_name "board_<ID> input".
//                 Dimension scales time and channel are attached to its axes.
//   <entry>/board_<ID>/time     float64 (rows,): seconds from the trigger scan of each row,
//                 (scan - trigger_row) x sample_period_s, scan = row + the scans lost before it
//                 (the gaps); units "s", long_name "time from trigger". One data set, linked
//                 into every board's group.
//   <entry>/board_<ID>/channel  int64 (channels,): the channel numbers in scan order.
//   <entry>/gaps  int64 (n, 2): first scan and scans lost, for ring runs, written as gaps
//                 happen; empty when nothing was lost.
//   <entry>/complete  uint8 scalar: 0 while the file is written, 1 once it was finished. A
//                 file left by a failure, an interrupted run or a kill says 0.
//   <entry>/status    fixed-length string (255 bytes, NUL terminated; h5py reads bytes)
//                 telling how the writing ended: "writing" (still written, or its writer was
//                 killed), "complete", "incomplete: <reason>" (the run was cut short, e.g.
//                 Ctrl-C; every row read until then is there), or "write failed after <n>
//                 rows: <error>" (e.g. a full disk; the data sets were cut back to the n rows
//                 known to be in the file).
// Format 2 had the entry's contents at the root (a group of the central store's file held
// them itself), each board's codes as the data set board_<ID> (uint16, in chunks of every
// channel, units "V" on codes) and no time axis; format 1 named the board attributes
// board_id, serial_number and firmware_version. A group of format 2 is gone on with (Open)
// in its own layout.
// Files are written in single-writer/multiple-reader (SWMR) mode under their final name and
// flushed at least once a second: another process reads the rows written so far while the
// run goes on (h5py.File(path, "r", swmr=True)), and a file whose writer was killed holds the
// rows of its last flush (opened the same way, its SWMR mark is still set). A single run is
// flushed whenever a chunk fills, and the chunk it is filling at most once a second (the
// first rows at once); a ring run once a second. One writer at a time: the file is locked for
// the whole run (quenlix_output.h) before it is truncated.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quenlix_output.h"
#include "quenlix_run.h"

namespace qxa {

// For programs that end after a failed write: HDF5 then leaves at exit what the failure left
// half-closed, instead of closing it again (which crashes HDF5 1.10 after a write that failed
// for a full disk). Finished files are closed as always. Call it before anything else of
// HDF5; not in a process where other code relies on HDF5 flushing its files at exit.
void Hdf5SkipCleanupAtExit();

// The string attribute `name` of every group at the top of the HDF5 file at `path`, as
// (group, text) pairs in the order of the groups' names (groups without it are left out):
// what a writer of several runs in one file (Hdf5Writer::Open, SetNote) left there. Opens the
// file as a reader while others write it. False with `error` set: "cannot open <path>" (not
// an HDF5 file), or "<path> is in an older HDF5 file format ..." (as Open says it).
bool ReadGroupNotes(const std::string& path, const std::string& name,
                    std::vector<std::pair<std::string, std::string>>* notes, std::string* error);

// Writes one run at a time to an HDF5 file of the layout above.
class Hdf5Writer {
 public:
  Hdf5Writer();
  ~Hdf5Writer();
  Hdf5Writer(const Hdf5Writer&) = delete;
  Hdf5Writer& operator=(const Hdf5Writer&) = delete;

  // Locks `path` for this writer (refused while another writer has it; nothing is truncated
  // then), creates the file (replacing one that is there) with the entry /run of `run` (the
  // layout above), and opens it to readers while it is written.
  // A `run` without a start time is stamped now (StampRun). `compression` is the deflate level
  // 0-9; 0 writes neither shuffle nor deflate. False with `error` set: the file is taken
  // ("... is being written by another run ..."), cannot be created ("cannot create <path>:
  // <reason>"), the writer already has a file, or writing the layout failed.
  bool Create(const std::string& path, const RunDescription& run, int compression,
              std::string* error);
  // Goes on with the run `run` in the group `group` (a plain name, no '/') of the file at
  // `path`, for a writer that gathers several runs in one file: the file is locked, created
  // when absent or empty and never truncated; HDF5's mark of a writer that was killed with
  // the file open is cleared. A group that is not there is created as an entry of the layout
  // above (`compression` as for Create) and becomes the file's default. A group that is there
  // keeps its layout (also one of format 2) and its compression: its data sets and time axis
  // are cut back to `keep_rows` rows and its gaps to `keep_gaps` when they hold more (< 0:
  // keep all), and rows appended follow its last row, their times after the gaps kept. False with
  // `error` set: as for Create, "cannot open <path>" (not an HDF5 file), "<path> is in an older
  // HDF5 file format ..." (a superblock older than version 3, which writing while others read
  // needs; the file is left as it was), or the group does not hold a data set of every board
  // of `run` with its channels. With `held` (a lock of this process on `path`, kept between
  // several writers' opens) the file is written under that lock instead of locking it again.
  bool Open(const std::string& path, const std::string& group, const RunDescription& run,
            int compression, int64_t keep_rows, int64_t keep_gaps, std::string* error,
            const OutputLock* held = nullptr);
  // Rows of every board in the data sets (those appended and those there before Open).
  int64_t rows() const;
  // Gaps recorded (also those there before Open).
  int64_t gaps() const;
  // Sets the string attribute `name` of the run's entry (its group, or /run) to `text`,
  // replacing one of that name; it reaches the file with the next flush. False with `error`
  // set when no file is open or writing it fails.
  bool SetNote(const std::string& name, const std::string& text, std::string* error);
  // Room for the next `rows` rows of every board in the writer's chunk buffers, for a reader
  // to copy them straight there (a qxa::Placement): per board a pointer to rows x channels
  // words, valid until the next Place, Append or Finish. Appending them from there copies
  // nothing more: the chunks they fill go to the file from the buffers. Placing again before
  // appending gives the same room. Empty before Create (and for rows < 0).
  std::vector<uint16_t*> Place(int64_t rows);
  // Rows per chunk of the file being written (0 before Create): rows placed in blocks that
  // cross no multiple of it are never moved in the chunk buffers; a block that crosses one
  // has its rows past it moved to the buffer's start.
  int64_t chunk_rows() const;
  // Appends `rows` rows of every board (boards[b] points at board b's first row: in the room
  // Place gave, or in any other memory, whose whole chunks are written from there and the
  // rest copied into the chunk buffer; rows <= 0 writes nothing). False with `error` set when
  // a write or a flush fails: the file is then cut back to the rows known to be in it, says so
  // in /status and is closed; every later call fails with the same error. Also false before
  // Create and after Finish.
  bool Append(const uint16_t* const* boards, int64_t rows, std::string* error);
  // Records `lost` (> 0) scans missing before the next row, which would have been scan
  // `first` (>= 0). Errors as for Append; also false for a `lost` or `first` out of range.
  bool AddGap(int64_t first, int64_t lost, std::string* error);
  // Sets /status to `text` while the file is written (a writer whose readers should know more
  // than "writing"); it reaches the file with the next flush, and Finish replaces it. False
  // with `error` set when no file is open or writing it fails (as for Append).
  bool SetStatus(const std::string& text, std::string* error);
  // From now on Append and AddGap write whole chunks but flush nothing by themselves: what
  // they and SetNote wrote reaches the file (and its readers) together at Flush or Finish, for
  // a writer that keeps its own pace (the central store flushes once a second).
  void HoldFlushes();
  // Writes the chunk in part and flushes the file now. False with `error` set when no file is
  // open or the flush fails (the file is then left as after a failed Append).
  bool Flush(std::string* error);
  // Marks the file complete, closes it and releases its lock. True when there is no file.
  // False with `error` set when the last flush fails (the file is then left as after a
  // failed Append) or an earlier write failed (its error).
  bool Finish(std::string* error);
  // As Finish, with /status "complete, <note>": what the file lacks of the complete run, such
  // as scans a copy of it lost on the way (an empty `note` is "complete"). Results as Finish.
  bool Finish(const std::string& note, std::string* error);
  // Closes the file as a run that did not complete: /complete stays 0 and /status says
  // "incomplete: <reason>" (e.g. "interrupted by Ctrl-C"); every row appended is kept.
  // Results as for Finish. The destructor does this with "the writer was closed before the
  // run finished" for a file neither finished nor failed.
  bool FinishIncomplete(const std::string& reason, std::string* error);

 private:
  struct Impl;
  bool Start(const std::string& path, const std::string& group, bool reopen,
             const RunDescription& run, int compression, int64_t keep_rows, int64_t keep_gaps,
             std::string* error, const OutputLock* held = nullptr);
  bool FlushIfDue(std::string* error);
  // Writes the chunk in part when `pending`, sets the extent to the rows in the file and
  // flushes what was written.
  bool Flush(bool pending, std::string* error);
  bool Fail(const std::string& what, std::string* error);
  bool Close(bool complete, const std::string& status, std::string* error);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qxa
