/*
 * Writes a run's samples as CSV text or as raw 16-bit words with a JSON description. Both writers
 * send rows through OutputFile, whose buffer is filled in place with Reserve, Cursor and Advance
 * and which remembers its first failure for WriteError and Close. For a named file, Open takes the
 * lock first and then puts the stream on the lock's descriptor; Begin calls Open if that has not
 * happened yet. Discard works before Begin, while Finish closes the data and records how the run
 * ended.
 */
#include "writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "options.h"
#include "values.h"

namespace acq {

OutputFile::~OutputFile() {
  // A failure while writing out the last bytes is lost here; call Close beforehand to learn of it.
  std::string ignored;
  Close(&ignored);
}

bool OutputFile::Open(const std::string& path, std::string* error) {
  path_ = path;
  if (path == "-") {
    file_ = stdout;
    return true;
  }
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  owned_ = true;
  return true;
}

bool OutputFile::Open(int fd, const std::string& path, std::string* error) {
  path_ = path;
  // fclose closes the descriptor it was given, so the stream gets its own. The duplicate shares
  // its file position with `fd`.
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  file_ = own >= 0 ? fdopen(own, "wb") : nullptr;
  if (file_ == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    // Closed after the message is built, since close may change errno.
    if (own >= 0) close(own);
    return false;
  }
  owned_ = true;
  return true;
}

void OutputFile::Failed() {
  // The first errno is kept, because later failures may hide the cause.
  if (!failed_) error_number_ = errno;
  failed_ = true;
}

std::string OutputFile::WriteError() const {
  // EIO stands in when the failed call left errno at 0, which strerror would describe as success.
  return failed_ ? std::strerror(error_number_ != 0 ? error_number_ : EIO) : std::string();
}

bool OutputFile::Flush() {
  // After a failure nothing more is written, but the buffer is still emptied, so a caller that
  // goes on does not run past its end.
  if (used_ > 0 && !failed_ && std::fwrite(buffer_.data(), 1, used_, file_) != used_) Failed();
  used_ = 0;
  return !failed_;
}

bool OutputFile::Append(const void* data, size_t n) {
  if (n >= buffer_.size()) {
    // Large blocks go straight to the file.
    if (!Flush()) return false;
    // The flush above keeps the order: these bytes land after those appended earlier.
    if (std::fwrite(data, 1, n, file_) != n) Failed();
    return !failed_;
  }
  // Here n is smaller than the buffer, so a flush is sure to make room.
  if (!Reserve(n)) return false;
  std::memcpy(Cursor(), data, n);
  Advance(n);
  return true;
}

bool OutputFile::Close(std::string* error) {
  // A second Close, or one on a file that was not opened, writes nothing and repeats the earlier
  // outcome without touching `error`.
  if (file_ == nullptr) return !failed_;
  Flush();
  if (!failed_ && std::fflush(file_) != 0) Failed();
  // Standard output is flushed but left open. For other files fclose can be the first call to
  // report a failed write, so its result counts too.
  if (owned_ && std::fclose(file_) != 0) Failed();
  file_ = nullptr;
  if (failed_) *error = "writing " + path_ + " failed: " + WriteError();
  return !failed_;
}

namespace {

// Removes `path` when it is a regular file.
void RemoveRegularFile(const std::string& path) {
  struct stat st {};
  if (!path.empty() && path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    unlink(path.c_str());
  }
}

// "1,234 scans" and the like for the last line of a CSV file.
std::string Ending(const RunResult& result) {
  // An interrupted run with 1200 rows and 30 lost scans ends in "# incomplete: interrupted after
  // 1200 scans, 30 lost in gaps of the scan column". An interruption hides the failure text.
  std::string line = result.complete ? "# complete: " : "# incomplete: ";
  if (!result.complete) {
    line += result.interrupted ? std::string("interrupted")
                               : (result.failure.empty() ? "failed" : result.failure);
    line += " after ";
  }
  line += std::to_string(result.rows) + " scans";
  if (result.lost_scans > 0) {
    line += ", " + std::to_string(result.lost_scans) + " lost in gaps of the scan column";
  }
  // The words of a failure stay on one line.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line + "\n";
}

// Looks up the text of each code in a table instead of converting numbers row by row. Begin builds
// the table from the set's range and code type, so it must come before Write.
class CsvWriter : public Writer {
 public:
  CsvWriter(std::string path, bool volts, bool time_column, bool scan_column)
      : path_(std::move(path)),
        volts_(volts),
        time_column_(time_column),
        scan_column_(scan_column) {}

  bool Open(const DataSet&, std::string* error) override {
    if (path_ == "-") return file_.Open(path_, error);
    // The stream uses the locked descriptor rather than opening the path again, so the file
    // written is the file held.
    return lock_.Acquire(path_, error) && file_.Open(lock_.fd(), path_, error);
  }
  bool begun() const override { return begun_; }
  void Discard() override {
    if (begun_ || path_ == "-") return;
    std::string ignored;
    file_.Close(&ignored);
    // Removed while the lock is still held, so that a run taking the file next does not have it
    // deleted under it.
    RemoveRegularFile(lock_.path());
    lock_.Release();
  }

  bool Begin(const DataSet& set, std::string* error) override {
    // Replaces what was known at Open; the header, the table and the rows are built from this set.
    set_ = set;
    if (!file_.is_open() && !Open(set, error)) return false;
    begun_ = true;
    std::string header;
    if (scan_column_) header += "scan";
    if (time_column_) header += header.empty() ? "time_s" : ",time_s";
    // Boards outside, channels inside, as in Write; the two must change together. Boards 0 and 2
    // with channels 1 and 3 give b0_ch1,b0_ch3,b2_ch1,b2_ch3.
    for (const int id : set.board_ids) {
      for (const int ch : set.channels) {
        if (!header.empty()) header += ',';
        header += 'b';
        header += std::to_string(id);
        header += "_ch";
        header += std::to_string(ch);
      }
    }
    header += '\n';
    MakeTable();
    return file_.Append(header.data(), header.size());
  }

  bool Write(const uint16_t* const* boards, int64_t count) override {
    const size_t channels = set_.channels.size();
    const size_t nboards = set_.board_ids.size();
    // An upper bound: 24 bytes of scan number, 30 of time and their two commas fit in 64, and a
    // cell with its comma takes at most kCell. The whole row must fit in the output buffer.
    const size_t row_bytes = 64 + nboards * channels * kCell;
    for (int64_t s = 0; s < count; ++s, ++row_) {
      if (!file_.Reserve(row_bytes)) return false;
      char* p = file_.Cursor();
      char* const start = p;
      if (scan_column_) {
        p = std::to_chars(p, p + 24, row_).ptr;
        *p++ = ',';
      }
      if (time_column_) {
        // Rows before the trigger get negative times: row 0 with trigger_row 100 and a period of
        // 0.001 s reads -0.100000000.
        const double t = static_cast<double>(row_ - set_.trigger_row) * set_.period_s;
        p = std::to_chars(p, p + 30, t, std::chars_format::fixed, 9).ptr;
        *p++ = ',';
      }
      for (size_t b = 0; b < nboards; ++b) {
        const uint16_t* scan = boards[b] + s * channels;
        for (size_t k = 0; k < channels; ++k) {
          // Every cell is a fixed-size slot of the table: copy it whole, advance by its length.
          const char* cell = table_.data() + size_t{scan[k]} * kCell;
          // Bytes copied past the cell's length do no harm: the comma and the next cell overwrite
          // them, or they lie beyond the row's end.
          std::memcpy(p, cell + 1, kCell - 1);
          p += static_cast<unsigned char>(cell[0]);
          *p++ = ',';
        }
      }
      // Fields end in a comma, and the row's last comma becomes the line end.
      p[-1] = '\n';
      file_.Advance(static_cast<size_t>(p - start));
    }
    return true;
  }

  // The scan and time columns go on counting across missing scans.
  void Skip(int64_t count) override { row_ += count; }

  std::string WriteError() const override { return file_.WriteError(); }

  bool Finish(const RunResult& result, std::string* error) override {
    // With no open file there is nowhere to put a last line; Close reports the earlier outcome.
    if (!file_.is_open()) return file_.Close(error);
    const std::string last = Ending(result);
    // The result can be ignored because Close reports a failed append.
    file_.Append(last.data(), last.size());
    return file_.Close(error);
  }

 private:
  // Text of every code, each in a slot of kCell bytes: its length, then the characters.
  static constexpr size_t kCell = 16;

  void MakeTable() {
    table_.assign(65536 * kCell, 0);
    const int64_t step = StepTenthNanovolts(set_.range);
    for (uint32_t code = 0; code < 65536; ++code) {
      char* cell = table_.data() + code * kCell;
      const auto c = static_cast<uint16_t>(code);
      // In volts at range 1 in straight binary, code 32769 is one step, 1562500 units, stored as
      // length 10 and "0.00015625". The longest text, such as -1.2799609375 at range 3, has 13
      // characters and fits the 15 after the length.
      cell[0] = static_cast<char>(volts_ ? FormatVolts(CodeSteps(c, set_.ad_code) * step, cell + 1)
                                         : FormatCode(c, set_.ad_code, cell + 1));
    }
  }

  std::string path_;
  bool volts_;
  bool time_column_;
  bool scan_column_;
  bool begun_ = false;
  DataSet set_;
  qxa::OutputLock lock_;
  OutputFile file_;
  std::vector<char> table_;
  // Rows written plus scans skipped, which makes it the scan number of the next row.
  int64_t row_ = 0;
};

// Keeps a data file and its description in step. Missing scans leave no mark in the data, so they
// are gathered in gaps_ and told in the description that Finish writes.
class RawWriter : public Writer {
 public:
  explicit RawWriter(std::string path) : path_(std::move(path)), description_(path_ + ".json") {}

  bool Open(const DataSet& set, std::string* error) override {
    set_ = set;
    if (!lock_.Acquire(path_, error)) return false;
    struct stat st {};
    // Asked of the locked descriptor, not the name, so the answer is about the file in hand.
    if (fstat(lock_.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = "raw output needs a regular file: " + path_ +
               " is not one, and its description would go beside it";
      // Not Discard, which would also remove a description this run has not written.
      lock_.Release();
      return false;
    }
    // The description of an earlier run of this name goes now: from here on it says that
    // the (empty) file is not complete.
    if (!WriteDescription(RunResult{0, 0, false, false}, error) ||
        !file_.Open(lock_.fd(), path_, error)) {
      Discard();
      return false;
    }
    return true;
  }
  bool begun() const override { return begun_; }
  void Discard() override {
    // Without a descriptor from the lock, the files may belong to another run and are left alone.
    if (begun_ || lock_.fd() < 0) return;
    std::string ignored;
    file_.Close(&ignored);
    RemoveRegularFile(description_);
    RemoveRegularFile(lock_.path());
    lock_.Release();
  }

  bool Begin(const DataSet& set, std::string* error) override {
    if (!file_.is_open() && !Open(set, error)) return false;
    set_ = set;
    begun_ = true;
    // The set may have changed since Open described it, so the description is renewed before the
    // first row.
    return WriteDescription(RunResult{0, 0, false, false}, error);
  }

  bool Write(const uint16_t* const* boards, int64_t count) override {
    // Samples are copied from memory as they stand, so a big-endian machine would need its bytes
    // swapped first.
    static_assert(std::endian::native == std::endian::little, "raw output is little-endian");
    const size_t scan_bytes = set_.channels.size() * 2;
    row_ += count;
    // One board's samples already lie in file order, so the block goes out in one piece.
    if (set_.board_ids.size() == 1) return file_.Append(boards[0], scan_bytes * count);
    // Several boards: each row is their scans side by side.
    const size_t row_bytes = scan_bytes * set_.board_ids.size();
    for (int64_t s = 0; s < count; ++s) {
      if (!file_.Reserve(row_bytes)) return false;
      char* p = file_.Cursor();
      for (size_t b = 0; b < set_.board_ids.size(); ++b, p += scan_bytes) {
        // With two boards of 4 channels, scan_bytes is 8: scan 3 of the second board is read from
        // byte 24 and lands at byte 8 of its row.
        std::memcpy(p, reinterpret_cast<const char*>(boards[b]) + s * scan_bytes, scan_bytes);
      }
      file_.Advance(row_bytes);
    }
    return true;
  }

  void Skip(int64_t count) override {
    // Must use row_ before it moves on: at 5000 with 200 scans lost, the gap is {5000, 200} and
    // the next row is scan 5200.
    gaps_.push_back(Gap{row_, count});
    row_ += count;
  }

  std::string WriteError() const override { return file_.WriteError(); }

  bool Finish(const RunResult& result, std::string* error) override {
    std::string data_error;
    // Closed before describing, because the description takes its scan count from the file's size,
    // which lacks whatever is still buffered.
    const bool data_ok = file_.Close(&data_error);
    RunResult said = result;
    if (!data_ok) {
      said.complete = false;
      if (said.failure.empty()) said.failure = data_error;
    }
    // Even after a failed write the description says what the file holds, marked incomplete.
    const bool described = WriteDescription(said, error);
    // The data error replaces one from the description, as it is the more serious.
    if (!data_ok) *error = data_error;
    return data_ok && described;
  }

 private:
  // Replaces the description by one for `result` and the whole rows the file holds now.
  bool WriteDescription(const RunResult& result, std::string* error) {
    const size_t row_bytes = set_.channels.size() * 2 * set_.board_ids.size();
    struct stat st {};
    int64_t scans = 0;
    // The lock's descriptor still works after file_ has closed its duplicate. A set without boards
    // or channels leaves the count at 0 and avoids dividing by zero.
    if (row_bytes > 0 && fstat(lock_.fd(), &st) == 0) {
      // Rounds down past a partly written last row: 1000 bytes at 16 a row are 62 scans.
      scans = static_cast<int64_t>(st.st_size) / static_cast<int64_t>(row_bytes);
    }
    const std::string text = RawDescription(set_, result, path_, scans, gaps_);
    // Written beside it, then renamed over it: a reader finds the old description or the new
    // one, never half of one.
    const std::string temporary = description_ + "." + std::to_string(getpid()) + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      *error = "cannot write " + description_ + ": " + std::strerror(errno);
      return false;
    }
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      // A signal arrived before a byte was written; the same piece is tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const int cause = errno;
    if (done < text.size() || close(fd) != 0) {
      *error = "writing " + description_ +
               " failed: " + std::strerror(done < text.size() ? cause : errno);
      unlink(temporary.c_str());
      return false;
    }
    // The temporary file is in the same directory, so the rename stays within one file system and
    // can replace the old description in one step.
    if (rename(temporary.c_str(), description_.c_str()) != 0) {
      *error = "cannot write " + description_ + ": " + std::strerror(errno);
      unlink(temporary.c_str());
      return false;
    }
    return true;
  }

  std::string path_;
  std::string description_;
  bool begun_ = false;
  DataSet set_;
  qxa::OutputLock lock_;
  OutputFile file_;
  int64_t row_ = 0;  // scan number of the next row, gaps included
  std::vector<Gap> gaps_;
};

}  // namespace

std::string RawDescription(const DataSet& set, const RunResult& result, const std::string& data,
                           int64_t scans, const std::vector<Gap>& gaps) {
  // Just the file name is stored, so the pair can move to another directory together: /tmp/run.raw
  // becomes run.raw.
  const size_t slash = data.rfind('/');
  nlohmann::ordered_json boards = nlohmann::ordered_json::array();
  for (size_t b = 0; b < set.board_ids.size(); ++b) {
    // The list of serials may be shorter than that of boards; a board without one gets an empty
    // string.
    boards.push_back(
        {{"id", set.board_ids[b]}, {"serial", b < set.serials.size() ? set.serials[b] : ""}});
  }
  // ordered_json keeps the keys in the order given here, where the plain json type would sort
  // them.
  nlohmann::ordered_json j = {
      {"data", slash == std::string::npos ? data : data.substr(slash + 1)},
      {"sample_type", set.ad_code == 1 ? "int16le" : "uint16le"},
      {"layout",
       "row per scan; in each row the boards in order, in each board the channels in "
       "order"},
      {"boards", boards},
      {"channels", set.channels},
      {"range", set.range},
      {"range_volts", RangeVolts(set.range)},
      {"code", set.ad_code == 1 ? "twos" : "binary"},
      {"volts_per_step", static_cast<double>(StepTenthNanovolts(set.range)) * 1e-10},
      {"input", set.input_mode == 1 ? "diff" : "single"},
      {"sampling_period_s", set.period_s},
      {"complete", result.complete},
      {"interrupted", result.interrupted},
      {"scans", scans},
      {"trigger_scan_index", set.trigger_row},
      {"ring", set.ring},
      {"overwritten", result.overwritten},
      {"lost_scans", result.lost_scans},
  };
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // A gap becomes a two-number array, such as [5000, 200] for 200 scans missing from scan 5000 on.
  for (const Gap& g : gaps) list.push_back({g.first, g.lost});
  j["gaps"] = list;
  // Readers must treat this key as optional: it is left out of complete runs and of incomplete
  // ones with no reason given.
  if (!result.complete && !result.failure.empty()) j["failure"] = result.failure;
  return j.dump(2) + "\n";
}

std::unique_ptr<Writer> MakeCsvWriter(const std::string& path, bool volts, bool time_column,
                                      bool scan_column) {
  return std::make_unique<CsvWriter>(path, volts, time_column, scan_column);
}

std::unique_ptr<Writer> MakeRawWriter(const std::string& path) {
  return std::make_unique<RawWriter>(path);
}

}  // namespace acq
