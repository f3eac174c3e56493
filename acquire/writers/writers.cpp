#include "writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "values.h"

namespace acq {

OutputFile::~OutputFile() {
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
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  file_ = own >= 0 ? fdopen(own, "wb") : nullptr;
  if (file_ == nullptr) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    if (own >= 0) close(own);
    return false;
  }
  owned_ = true;
  return true;
}

void OutputFile::Failed() {
  if (!failed_) error_number_ = errno;
  failed_ = true;
}

std::string OutputFile::WriteError() const {
  return failed_ ? std::strerror(error_number_ != 0 ? error_number_ : EIO) : std::string();
}

bool OutputFile::Flush() {
  if (used_ > 0 && !failed_ && std::fwrite(buffer_.data(), 1, used_, file_) != used_) Failed();
  used_ = 0;
  return !failed_;
}

bool OutputFile::FlushIfDue() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_flush_ < std::chrono::seconds(1)) return !failed_;
  last_flush_ = now;
  if (Flush() && std::fflush(file_) != 0) Failed();
  return !failed_;
}

char* OutputFile::Room(size_t n) {
  if (used_ + n > buffer_.size()) {
    Flush();
    if (n > buffer_.size()) buffer_.resize(n);
  }
  return Cursor();
}

bool OutputFile::Append(const void* data, size_t n) {
  if (n == 0) return !failed_;  // a block of no rows may come with no data at all
  if (n >= buffer_.size()) {
    // Large blocks go straight to the file.
    if (!Flush()) return false;
    if (std::fwrite(data, 1, n, file_) != n) Failed();
    return !failed_;
  }
  if (!Reserve(n)) return false;
  std::memcpy(Cursor(), data, n);
  Advance(n);
  return true;
}

bool OutputFile::Close(std::string* error) {
  if (file_ == nullptr) return !failed_;
  Flush();
  if (!failed_ && std::fflush(file_) != 0) Failed();
  if (owned_ && std::fclose(file_) != 0) Failed();
  file_ = nullptr;
  if (failed_) *error = "writing " + path_ + " failed: " + WriteError();
  return !failed_;
}

bool StartEmpty(const qxa::OutputLock& lock, std::string* error) {
  struct stat st {};
  if (lock.fd() < 0 || fstat(lock.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (ftruncate(lock.fd(), 0) != 0 || lseek(lock.fd(), 0, SEEK_SET) != 0) {
    *error = "cannot truncate " + lock.path() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

// Whether something is at `path` (a dangling symbolic link included): a file a run did not
// make is never removed by it.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// Removes `path` when it is a regular file.
void RemoveRegularFile(const std::string& path) {
  struct stat st {};
  if (!path.empty() && path != "-" && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    unlink(path.c_str());
  }
}

// Closes an output whose run never began, removing the file only if this run created it.
void DiscardUnbegun(OutputFile& file, qxa::OutputLock& lock, bool created) {
  std::string ignored;
  file.Close(&ignored);
  if (created) RemoveRegularFile(lock.path());
  lock.Release();
}

// "1,234 scans" and the like for the last line of a CSV file.
std::string Ending(const qxa::RunDescription& run) {
  std::string line = run.complete ? "# complete: " : "# incomplete: ";
  if (!run.complete) {
    // The failure's words name every cause, the first first; without them, the flag.
    line += !run.failure.empty() ? run.failure
                                 : std::string(run.interrupted ? "interrupted" : "failed");
    line += " after ";
  }
  line += std::to_string(run.rows) + " scans";
  const int64_t lost = run.lost_scans();
  if (lost > 0) line += ", " + std::to_string(lost) + " lost in gaps of the scan column";
  // The words of a failure stay on one line.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line + "\n";
}

class CsvWriter : public Writer {
 public:
  CsvWriter(std::string path, bool volts, bool time_column, bool scan_column)
      : path_(std::move(path)),
        volts_(volts),
        time_column_(time_column),
        scan_column_(scan_column) {}

  bool Open(const qxa::RunDescription&, std::string* error) override {
    if (path_ == "-") return file_.Open(path_, error);
    // An earlier file of this name stays whole until this run's data comes (Begin).
    created_ = !Exists(path_);
    return lock_.Acquire(path_, error, /*truncate=*/false) && file_.Open(lock_.fd(), path_, error);
  }
  bool begun() const override { return begun_; }
  void Discard() override {
    if (begun_ || path_ == "-") return;
    DiscardUnbegun(file_, lock_, created_);
  }

  bool Begin(const qxa::RunDescription& run, std::string* error) override {
    if (!file_.is_open() && !Open(run, error)) return false;
    if (!StartEmpty(lock_, error)) return false;
    begun_ = true;
    channels_ = run.settings.channels.size();
    boards_ = run.boards.size();
    trigger_row_ = run.trigger_row;
    period_s_ = run.sample_period_s;
    std::string header;
    if (scan_column_) header += "scan";
    if (time_column_) header += header.empty() ? "time_s" : ",time_s";
    for (const qxa::BoardIdentity& board : run.boards) {
      for (const int ch : run.settings.channels) {
        if (!header.empty()) header += ',';
        header += 'b';
        header += std::to_string(board.id);
        header += "_ch";
        header += std::to_string(ch);
      }
    }
    header += '\n';
    MakeTable(run.scaling());
    return file_.Append(header.data(), header.size());
  }

  bool Write(const uint16_t* const* boards, int64_t count) override {
    const size_t channels = channels_;
    const size_t nboards = boards_;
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
        const double t = static_cast<double>(row_ - trigger_row_) * period_s_;
        p = std::to_chars(p, p + 30, t, std::chars_format::fixed, 9).ptr;
        *p++ = ',';
      }
      for (size_t b = 0; b < nboards; ++b) {
        const uint16_t* scan = boards[b] + s * channels;
        for (size_t k = 0; k < channels; ++k) {
          // Every cell is a fixed-size slot of the table: copy it whole, advance by its length.
          const char* cell = table_.data() + size_t{scan[k]} * kCell;
          std::memcpy(p, cell + 1, kCell - 1);
          p += static_cast<unsigned char>(cell[0]);
          *p++ = ',';
        }
      }
      p[-1] = '\n';
      file_.Advance(static_cast<size_t>(p - start));
    }
    return file_.FlushIfDue();
  }

  // The scan and time columns go on counting across missing scans.
  void Skip(int64_t count) override { row_ += count; }

  std::string WriteError() const override { return file_.WriteError(); }

  bool Finish(const qxa::RunDescription& run, std::string* error) override {
    if (!file_.is_open()) return file_.Close(error);
    const std::string last = Ending(run);
    file_.Append(last.data(), last.size());
    return file_.Close(error);
  }

 private:
  // Text of every code, each in a slot of kCell bytes: its length, then the characters.
  static constexpr size_t kCell = 16;

  // Volts are written exactly: steps x the scaling's step in 1e-10 V.
  void MakeTable(const qxa::Scaling& scaling) {
    table_.assign(65536 * kCell, 0);
    for (uint32_t code = 0; code < 65536; ++code) {
      char* cell = table_.data() + code * kCell;
      const auto c = static_cast<uint16_t>(code);
      cell[0] = static_cast<char>(
          volts_ ? FormatVolts(int64_t{scaling.Steps(c)} * scaling.step_tenth_nanovolts, cell + 1)
                 : FormatCode(scaling.Value(c), cell + 1));
    }
  }

  std::string path_;
  bool volts_;
  bool time_column_;
  bool scan_column_;
  bool created_ = false;  // the file was not there before Open
  bool begun_ = false;
  size_t channels_ = 0;
  size_t boards_ = 0;
  int64_t trigger_row_ = 0;
  double period_s_ = 0;
  qxa::OutputLock lock_;
  OutputFile file_;
  std::vector<char> table_;
  int64_t row_ = 0;
};

class RawWriter : public Writer {
 public:
  explicit RawWriter(std::string path) : path_(std::move(path)), description_(path_ + ".json") {}

  bool Open(const qxa::RunDescription& run, std::string* error) override {
    run_ = run;
    // An earlier file of this name and its description stay whole until this run's data
    // comes (Begin).
    created_ = !Exists(path_);
    if (!lock_.Acquire(path_, error, /*truncate=*/false)) return false;
    struct stat st {};
    if (fstat(lock_.fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = "raw output needs a regular file: " + path_ +
               " is not one, and its description would go beside it";
      lock_.Release();
      return false;
    }
    if (!CheckDescription(error) || !file_.Open(lock_.fd(), path_, error)) {
      Discard();
      return false;
    }
    return true;
  }
  bool begun() const override { return begun_; }
  void Discard() override {
    if (begun_ || lock_.fd() < 0) return;
    DiscardUnbegun(file_, lock_, created_);
  }

  bool Begin(const qxa::RunDescription& run, std::string* error) override {
    if (!file_.is_open() && !Open(run, error)) return false;
    if (!StartEmpty(lock_, error)) return false;
    run_ = run;
    run_.complete = false;
    run_.gaps.clear();
    begun_ = true;
    // From here on the description says that the file is not complete.
    return WriteDescription(error);
  }

  // One board's rows are the file's bytes as they are: the file buffer is their room. (Its
  // contents are whole 16-bit words, so the room is aligned for them.)
  bool Places() const override { return run_.boards.size() == 1; }
  std::vector<uint16_t*> Place(int64_t count) override {
    if (!Places() || count < 0) return {};
    const size_t bytes = run_.settings.channels.size() * 2 * static_cast<size_t>(count);
    return {reinterpret_cast<uint16_t*>(file_.Room(bytes))};
  }

  bool Write(const uint16_t* const* boards, int64_t count) override {
    static_assert(std::endian::native == std::endian::little, "raw output is little-endian");
    const size_t scan_bytes = run_.settings.channels.size() * 2;
    const size_t nboards = run_.boards.size();
    row_ += count;
    if (nboards == 1 && reinterpret_cast<const char*>(boards[0]) == file_.Cursor()) {
      // Placed: already in the file buffer.
      file_.Advance(scan_bytes * count);
      return file_.FlushIfDue();
    }
    if (nboards == 1) return file_.Append(boards[0], scan_bytes * count) && file_.FlushIfDue();
    // Several boards: each row is their scans side by side.
    const size_t row_bytes = scan_bytes * nboards;
    for (int64_t s = 0; s < count; ++s) {
      if (!file_.Reserve(row_bytes)) return false;
      char* p = file_.Cursor();
      for (size_t b = 0; b < nboards; ++b, p += scan_bytes) {
        std::memcpy(p, reinterpret_cast<const char*>(boards[b]) + s * scan_bytes, scan_bytes);
      }
      file_.Advance(row_bytes);
    }
    return file_.FlushIfDue();
  }

  void Skip(int64_t count) override {
    run_.gaps.push_back(qxa::Gap{row_, count});
    row_ += count;
  }

  std::string WriteError() const override { return file_.WriteError(); }

  bool Finish(const qxa::RunDescription& run, std::string* error) override {
    std::string data_error;
    const bool data_ok = file_.Close(&data_error);
    // The rows and gaps are the file's own; how the run ended is the run's.
    run_.complete = run.complete && data_ok;
    run_.interrupted = run.interrupted;
    run_.failure = run.failure;
    if (!data_ok && run_.failure.empty()) run_.failure = data_error;
    // Even after a failed write the description says what the file holds, marked incomplete.
    const bool described = WriteDescription(error);
    if (!data_ok) *error = data_error;
    return data_ok && described;
  }

 private:
  // Whether the description can be written beside the data (its temporary file is made and
  // removed): a folder that takes no new file fails before the boards start.
  bool CheckDescription(std::string* error) const {
    const std::string temporary = description_ + "." + std::to_string(getpid()) + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      *error = "cannot write " + description_ + ": " + std::strerror(errno);
      return false;
    }
    close(fd);
    unlink(temporary.c_str());
    return true;
  }

  // Replaces the description by the run's as it stands, with the whole rows the file holds now.
  // The one written at Begin is padded with spaces (JSON ignores them) to leave room: when the
  // disk is full by the end, the last description still replaces it in place.
  bool WriteDescription(std::string* error) {
    const size_t row_bytes = run_.settings.channels.size() * 2 * run_.boards.size();
    struct stat st {};
    run_.rows = 0;
    if (row_bytes > 0 && fstat(lock_.fd(), &st) == 0) {
      run_.rows = static_cast<int64_t>(st.st_size) / static_cast<int64_t>(row_bytes);
    }
    std::string text = RawDescription(run_, path_);
    if (!run_.complete && described_size_ == 0) {
      text.insert(text.size() - 1,
                  kDescriptionRoom + 4095 - (text.size() + kDescriptionRoom) % 4096, ' ');
    }
    std::string why;
    if (ReplaceDescription(text, &why)) {
      described_size_ = text.size();
      return true;
    }
    if (text.size() <= described_size_ && OverwriteDescription(text)) return true;
    *error = why;
    return false;
  }

  // Writes `text` beside the description, then renames it over it: a reader finds the old
  // description or the new one, never half of one.
  bool ReplaceDescription(const std::string& text, std::string* error) const {
    const std::string temporary = description_ + "." + std::to_string(getpid()) + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      *error = "cannot write " + description_ + ": " + std::strerror(errno);
      return false;
    }
    const bool written = WriteAll(fd, text);
    const int cause = errno;
    if (!written || close(fd) != 0) {
      *error = "writing " + description_ + " failed: " + std::strerror(written ? errno : cause);
      unlink(temporary.c_str());
      return false;
    }
    if (rename(temporary.c_str(), description_.c_str()) != 0) {
      *error = "cannot write " + description_ + ": " + std::strerror(errno);
      unlink(temporary.c_str());
      return false;
    }
    return true;
  }

  // Writes `text` over the description in its room, spaces after it up to the room's end:
  // no new block is needed.
  bool OverwriteDescription(std::string text) const {
    const int fd = open(description_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.insert(text.size() - 1, described_size_ - text.size(), ' ');
    const bool written = WriteAll(fd, text);
    return close(fd) == 0 && written;
  }

  static bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = ENOSPC;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Bytes of spaces at least in the description written at Begin.
  static constexpr size_t kDescriptionRoom = 2048;

  std::string path_;
  std::string description_;
  bool created_ = false;  // the data file was not there before Open
  bool begun_ = false;
  qxa::RunDescription run_;  // as the file stands: its rows and gaps
  qxa::OutputLock lock_;
  OutputFile file_;
  int64_t row_ = 0;            // scan number of the next row, gaps included
  size_t described_size_ = 0;  // bytes of the description on disk
};

}  // namespace

std::string RawDescription(const qxa::RunDescription& run, const std::string& data) {
  const size_t slash = data.rfind('/');
  nlohmann::ordered_json j = {
      {"format", qxa::kRawFormat},
      {"data", slash == std::string::npos ? data : data.substr(slash + 1)},
      {"sample_type", run.settings.code == 1 ? "int16le" : "uint16le"},
      {"layout",
       "row per scan; in each row the boards in order, in each board the channels in "
       "order"},
  };
  j.update(qxa::ToJson(run));
  return qxa::DumpJson(j, 2) + "\n";
}

std::unique_ptr<Writer> MakeCsvWriter(const std::string& path, bool volts, bool time_column,
                                      bool scan_column) {
  return std::make_unique<CsvWriter>(path, volts, time_column, scan_column);
}

std::unique_ptr<Writer> MakeRawWriter(const std::string& path) {
  return std::make_unique<RawWriter>(path);
}

}  // namespace acq
