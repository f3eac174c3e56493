#include "outputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "quenlix_output.h"

namespace acq {

namespace {

struct Output {
  std::string option;  // how the command line named it, for messages
  std::string path;
  std::optional<struct stat> st;  // when it exists
};

// Whether two outputs are one file: the same device and inode when both exist, the same
// place once symbolic links and ".." are resolved when neither does.
bool SameFile(const Output& a, const Output& b) {
  if (a.st && b.st) return a.st->st_dev == b.st->st_dev && a.st->st_ino == b.st->st_ino;
  if (a.st || b.st) return false;
  std::error_code ec1, ec2;
  const auto pa = std::filesystem::weakly_canonical(std::filesystem::absolute(a.path), ec1);
  const auto pb = std::filesystem::weakly_canonical(std::filesystem::absolute(b.path), ec2);
  return !ec1 && !ec2 && pa == pb;
}

// Whether another run holds a write lock on `path`: asked without locking or truncating.
bool HeldByAnother(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;  // opening it for writing will say why, if it matters
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

}  // namespace

OutputRefusal CheckOutputs(const Options& o, std::string* error) {
  std::vector<Output> outputs;
  if (!o.output.empty() && o.output != "-")
    outputs.push_back({"-o " + o.output, o.output, std::nullopt});
  if (o.format == Format::kRaw && !o.output.empty()) {
    outputs.push_back({"the description " + o.output + ".json", o.output + ".json", std::nullopt});
  }
  if (!o.png.empty()) outputs.push_back({"--png " + o.png, o.png, std::nullopt});
  for (Output& out : outputs) {
    struct stat st {};
    if (stat(out.path.c_str(), &st) == 0) out.st = st;
  }
  if (o.format == Format::kRaw && !o.output.empty() && outputs[0].st &&
      !S_ISREG(outputs[0].st->st_mode)) {
    *error = "raw output needs a regular file: " + o.output +
             " is not one, and its description would go beside it as " + o.output +
             ".json (write CSV to it instead)";
    return OutputRefusal::kBadOutputs;
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      if (SameFile(outputs[i], outputs[j]) && !(outputs[i].st && S_ISCHR(outputs[i].st->st_mode))) {
        *error = outputs[i].option + " and " + outputs[j].option +
                 " are the same file: each output needs its own";
        return OutputRefusal::kBadOutputs;
      }
    }
  }
  for (const Output& out : outputs) {
    // A running raw run writes its description FILE.json only at its end, over whatever is
    // there: the name is taken while that run holds FILE.
    const std::string kJson = ".json";
    if (out.path.size() > kJson.size() && out.path.ends_with(kJson)) {
      const std::string data = out.path.substr(0, out.path.size() - kJson.size());
      struct stat st {};
      qxa::OutputLock probe;
      if (stat(data.c_str(), &st) == 0 && S_ISREG(st.st_mode) && HeldByAnother(data) &&
          !probe.Acquire(data, error, /*truncate=*/false) &&
          error->find("being written by another run") != std::string::npos) {
        *error = out.option + " is the description of a raw file being written: " + *error;
        return OutputRefusal::kBusy;
      }
      error->clear();
    }
    if (!out.st || !S_ISREG(out.st->st_mode) || !HeldByAnother(out.path)) continue;
    // The lock's own words name the run that holds it; taking it fails without truncating.
    // Should the other run have ended just now, the file is free and the run goes on.
    qxa::OutputLock probe;
    if (!probe.Acquire(out.path, error, /*truncate=*/false) &&
        error->find("being written by another run") != std::string::npos) {
      return OutputRefusal::kBusy;
    }
    error->clear();
  }
  return OutputRefusal::kNone;
}

}  // namespace acq
