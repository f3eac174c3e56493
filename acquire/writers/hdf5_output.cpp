// The HDF5 writer of runs (Writer) over the acquisition layer's qxa::Hdf5Writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quenlix_hdf5.h"
#include "writers.h"

namespace acq {

namespace {

class Hdf5Output : public Writer {
 public:
  Hdf5Output(std::string path, int compression)
      : path_(std::move(path)), compression_(compression) {}

  // The file is created once the boards are known (it names them); here it is only checked
  // that it can be: a path that cannot be written fails before the boards start.
  bool Open(const qxa::RunDescription&, std::string* error) override {
    struct stat st {};
    const bool existed = stat(path_.c_str(), &st) == 0;
    if (existed && S_ISDIR(st.st_mode)) errno = EISDIR;
    const int fd = existed && S_ISDIR(st.st_mode)
                       ? -1
                       : open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
      *error = "cannot create " + path_ + ": " + std::strerror(errno);
      return false;
    }
    close(fd);
    if (!existed) unlink(path_.c_str());
    return true;
  }
  bool begun() const override { return begun_; }
  void Discard() override {}

  bool Begin(const qxa::RunDescription& run, std::string* error) override {
    begun_ = true;
    return writer_.Create(path_, run, compression_, error);
  }
  // Rows go straight into the writer's chunk buffers.
  bool Places() const override { return true; }
  std::vector<uint16_t*> Place(int64_t count) override { return writer_.Place(count); }
  int64_t PlaceUnit() const override { return writer_.chunk_rows(); }
  bool Write(const uint16_t* const* boards, int64_t count) override {
    if (!writer_.Append(boards, count, &error_)) return false;
    position_ += count;
    return true;
  }
  void Skip(int64_t count) override {
    if (!writer_.AddGap(position_, count, &error_)) failed_ = true;
    position_ += count;
  }
  std::string WriteError() const override { return error_; }
  bool Finish(const qxa::RunDescription& run, std::string* error) override {
    if (failed_) {
      *error = error_;
      return false;
    }
    // A run cut short keeps its complete flag at 0 and says why in its status.
    if (!run.complete) {
      // The failure's words name every cause, the first first; without them, the flag.
      const std::string reason = !run.failure.empty() ? run.failure
                                 : run.interrupted    ? "interrupted"
                                                      : "the run ended early";
      return writer_.FinishIncomplete(reason, error);
    }
    return writer_.Finish(error);
  }

 private:
  std::string path_;
  int compression_;
  qxa::Hdf5Writer writer_;
  int64_t position_ = 0;  // scan number of the next row, gaps included
  bool begun_ = false;
  bool failed_ = false;
  std::string error_;
};

}  // namespace

std::unique_ptr<Writer> MakeHdf5Writer(const std::string& path, int compression) {
  return std::make_unique<Hdf5Output>(path, compression);
}

}  // namespace acq
