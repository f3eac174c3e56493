// The output lock, on open-file-description locks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "quenlix_output.h"

namespace qxa {

namespace {

// True when `line`, a line of /proc/locks or a "lock:" line of /proc/<pid>/fdinfo/<fd>, is
// a granted write lock on the file with `st`'s device and inode.
bool IsWriteLockOn(const std::string& line, const struct stat& st) {
  // "1: OFDLCK ADVISORY  WRITE -1 fe:00:5678 0 EOF"; waiters' lines carry "->".
  if (line.find("->") != std::string::npos) return false;
  std::istringstream in(line.substr(line.find(':') + 1));
  std::string kind, mode, access, pid, device;
  if (!(in >> kind >> mode >> access >> pid >> device) || access != "WRITE") return false;
  unsigned major_number = 0, minor_number = 0;
  unsigned long inode = 0;
  return std::sscanf(device.c_str(), "%x:%x:%lu", &major_number, &minor_number, &inode) == 3 &&
         major_number == major(st.st_dev) && minor_number == minor(st.st_dev) && inode == st.st_ino;
}

// The process holding a write lock on the file behind `fd`, or -1 when it cannot be told.
// /proc/locks names no process for open-file-description locks (it says -1), but the lock is
// listed in the fdinfo of the descriptor that holds it; only processes this one may inspect
// are found.
long LockHolder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return -1;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  long holder = -1;
  while (holder < 0) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string folder = "/proc/" + std::string(entry->d_name) + "/fdinfo";
    DIR* fds = opendir(folder.c_str());
    if (fds == nullptr) continue;
    while (const dirent* info = readdir(fds)) {
      if (info->d_name[0] == '.') continue;
      std::ifstream in(folder + "/" + info->d_name);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind("lock:", 0) == 0 && IsWriteLockOn(line.substr(5), st)) holder = pid;
      }
      if (holder > 0) break;
    }
    closedir(fds);
  }
  closedir(proc);
  return holder;
}

}  // namespace

OutputLock::~OutputLock() {
  Release();
}

bool OutputLock::Acquire(const std::string& path, std::string* error, bool truncate) {
  Release();
  if (path.find('\0') != std::string::npos) {
    *error = "cannot write the output: its name holds a NUL character";
    return false;
  }
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A device or a pipe: nothing to protect, nothing to truncate.
    fd_ = fd;
    path_ = path;
    return true;
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, also as it grows
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    const int cause = errno;
    if (cause == EAGAIN || cause == EACCES) {
      const long holder = LockHolder(fd);
      *error = path + " is being written by another run" +
               (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()) +
               "; choose another name or wait for it";
    } else {
      *error = "cannot lock " + path + ": " + std::strerror(cause);
    }
    close(fd);
    return false;
  }
  if (truncate && ftruncate(fd, 0) != 0) {
    *error = "cannot truncate " + path + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  return true;
}

bool OutputLock::Share(const OutputLock& held, std::string* error) {
  Release();
  if (held.fd_ < 0) {
    *error = "no file is held to share";
    return false;
  }
  const int fd = fcntl(held.fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    *error = "cannot share the lock of " + held.path_ + ": " + std::strerror(errno);
    return false;
  }
  fd_ = fd;
  path_ = held.path_;
  return true;
}

void OutputLock::Release() {
  // Closing the last descriptor of the open file description drops its lock.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace qxa
