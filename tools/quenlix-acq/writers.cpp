#include "writers.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "options.h"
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

bool OutputFile::Flush() {
  if (used_ > 0 && !failed_ && std::fwrite(buffer_.data(), 1, used_, file_) != used_) {
    failed_ = true;
  }
  used_ = 0;
  return !failed_;
}

bool OutputFile::Append(const void* data, size_t n) {
  if (n >= buffer_.size()) {
    // Large blocks go straight to the file.
    if (!Flush()) return false;
    if (std::fwrite(data, 1, n, file_) != n) failed_ = true;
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
  if (std::fflush(file_) != 0) failed_ = true;
  if (owned_ && std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  if (failed_) *error = "writing " + path_ + " failed: " + std::strerror(errno);
  return !failed_;
}

namespace {

class CsvWriter : public Writer {
 public:
  CsvWriter(std::string path, bool volts, bool time_column)
      : path_(std::move(path)), volts_(volts), time_column_(time_column) {}

  bool Begin(const DataSet& set, std::string* error) override {
    set_ = set;
    if (!file_.Open(path_, error)) return false;
    std::string header;
    if (time_column_) header += "time_s";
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
    const size_t row_bytes = 32 + nboards * channels * kCell;
    for (int64_t s = 0; s < count; ++s, ++row_) {
      if (!file_.Reserve(row_bytes)) return false;
      char* p = file_.Cursor();
      char* const start = p;
      if (time_column_) {
        const double t = static_cast<double>(row_ - set_.trigger_row) * set_.period_s;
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
    return true;
  }

  // The time column goes on counting across missing scans.
  void Skip(int64_t count) override { row_ += count; }

  bool Finish(const RunResult&, std::string* error) override { return file_.Close(error); }

 private:
  // Text of every code, each in a slot of kCell bytes: its length, then the characters.
  static constexpr size_t kCell = 16;

  void MakeTable() {
    table_.assign(65536 * kCell, 0);
    const int64_t step = StepTenthNanovolts(set_.range);
    for (uint32_t code = 0; code < 65536; ++code) {
      char* cell = table_.data() + code * kCell;
      const auto c = static_cast<uint16_t>(code);
      cell[0] = static_cast<char>(volts_ ? FormatVolts(CodeSteps(c, set_.ad_code) * step, cell + 1)
                                         : FormatCode(c, set_.ad_code, cell + 1));
    }
  }

  std::string path_;
  bool volts_;
  bool time_column_;
  DataSet set_;
  OutputFile file_;
  std::vector<char> table_;
  int64_t row_ = 0;
};

class RawWriter : public Writer {
 public:
  explicit RawWriter(std::string path) : path_(std::move(path)) {}

  bool Begin(const DataSet& set, std::string* error) override {
    set_ = set;
    return file_.Open(path_, error);
  }

  bool Write(const uint16_t* const* boards, int64_t count) override {
    static_assert(std::endian::native == std::endian::little, "raw output is little-endian");
    const size_t scan_bytes = set_.channels.size() * 2;
    if (set_.board_ids.size() == 1) return file_.Append(boards[0], scan_bytes * count);
    // Several boards: each row is their scans side by side.
    const size_t row_bytes = scan_bytes * set_.board_ids.size();
    for (int64_t s = 0; s < count; ++s) {
      if (!file_.Reserve(row_bytes)) return false;
      char* p = file_.Cursor();
      for (size_t b = 0; b < set_.board_ids.size(); ++b, p += scan_bytes) {
        std::memcpy(p, reinterpret_cast<const char*>(boards[b]) + s * scan_bytes, scan_bytes);
      }
      file_.Advance(row_bytes);
    }
    return true;
  }

  bool Finish(const RunResult& result, std::string* error) override {
    if (!file_.Close(error)) return false;
    OutputFile description;
    const std::string text = RawDescription(set_, result, path_);
    return description.Open(path_ + ".json", error) &&
           description.Append(text.data(), text.size()) && description.Close(error);
  }

 private:
  std::string path_;
  DataSet set_;
  OutputFile file_;
};

}  // namespace

std::string RawDescription(const DataSet& set, const RunResult& result, const std::string& data) {
  const size_t slash = data.rfind('/');
  nlohmann::ordered_json boards = nlohmann::ordered_json::array();
  for (size_t b = 0; b < set.board_ids.size(); ++b) {
    boards.push_back(
        {{"id", set.board_ids[b]}, {"serial", b < set.serials.size() ? set.serials[b] : ""}});
  }
  const nlohmann::ordered_json j = {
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
      {"scans", result.rows},
      {"trigger_scan_index", set.trigger_row},
      {"ring", set.ring},
      {"overwritten", result.overwritten},
      {"lost_scans", result.lost_scans},
  };
  return j.dump(2) + "\n";
}

std::unique_ptr<Writer> MakeCsvWriter(const std::string& path, bool volts, bool time_column) {
  return std::make_unique<CsvWriter>(path, volts, time_column);
}

std::unique_ptr<Writer> MakeRawWriter(const std::string& path) {
  return std::make_unique<RawWriter>(path);
}

}  // namespace acq
