// The number of threads of this process, for leak checks.
#pragma once

#include <dirent.h>

namespace qxtest {

inline int ThreadCount() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

}  // namespace qxtest
