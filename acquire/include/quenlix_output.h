// One writer per output file.
//
// Every output (CSV, raw, HDF5) is written under its final name, so readers of a growing file
// find it where it will stay. A second run naming the same file must be refused before
// anything of the first run's file is truncated: each writer holds an advisory lock on the
// output file itself for the whole run, taken before truncating.
#pragma once

#include <string>

namespace qxa {

// An output file held by one writer for as long as this object lives (or until Release).
//
// The file is opened (created with mode 0666 less the umask when absent) without truncating,
// locked for writing with an open-file-description lock (fcntl F_OFD_SETLK: it stays held
// when other descriptors of the same file are closed, and it is independent of HDF5's own
// flock), and only then truncated to zero length. The lock ends when the object is released
// or destroyed, or when the process ends however it ends (also by kill -9).
//
// A path that is not a regular file (a device such as /dev/null, a pipe) is opened but
// neither locked nor truncated: several runs may write to such a target.
//
// The lock is advisory: it keeps out other writers that take it (every writer of this
// project), not a program that opens the file without asking.
class OutputLock {
 public:
  OutputLock() = default;
  ~OutputLock();
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

  // Opens, locks and truncates `path` (any file this object held before is released first);
  // with `truncate` false the file keeps its contents, for a writer that truncates it itself
  // once its data is about to come. True when this object now holds it. False with `error`
  // set when the file cannot be opened for writing ("cannot create <path>: <reason>"), when
  // another writer holds it ("<path> is being written by another run (process <pid>); choose
  // another name or wait for it", the process left out when /proc/locks does not tell it),
  // or when truncating fails; the file's contents are then as they were.
  bool Acquire(const std::string& path, std::string* error, bool truncate = true);

  // Holds the file `held` holds, under the same lock (a duplicate of its descriptor: the lock
  // stays while either holds it), for a writer that opens and closes a file another object of
  // the process keeps locked for longer. False with `error` set when `held` holds nothing or
  // the descriptor cannot be duplicated.
  bool Share(const OutputLock& held, std::string* error);

  // The open descriptor of the held file (read-write, close-on-exec), or -1 when nothing is
  // held. It belongs to this object: write through it if you like, but do not close it.
  int fd() const { return fd_; }

  // The path given to the last successful Acquire ("" when nothing is held).
  const std::string& path() const { return path_; }

  // Unlocks and closes the file; the file itself stays. Nothing happens when nothing is held.
  void Release();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace qxa
