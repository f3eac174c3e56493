// Prints what the platform's USB report says, one device a line: "NODE|usable|reason|fix". The
// listing test runs it as another user.
#include <cstdio>

#include "quenlix_usb.h"

int main() {
  QxUsbReport reports[16] = {};
  const int n = QxUsb_Report(reports, 16);
  for (int i = 0; i < n && i < 16; ++i) {
    std::printf("%s|%d|%s|%s\n", reports[i].node, reports[i].usable, reports[i].reason,
                reports[i].fix);
  }
  return 0;
}
