// The C interface of what the last look at the bus found.
#include <cstdio>

#include "quenlix_usb.h"
#include "usb_board.h"

// Loads and refreshes the devices first, then flattens a snapshot of the stored reports into the
// caller's fixed-size C records.
extern "C" int QxUsb_Report(QxUsbReport* reports, int capacity) {
  qxp::EnsureDevicesLoaded();
  qxp::RefreshDevices();
  const std::vector<qxusb::UsbReport> found = qxusb::Reports();
  for (int i = 0; reports != nullptr && i < capacity && i < static_cast<int>(found.size()); ++i) {
    const qxusb::UsbReport& r = found[i];
    QxUsbReport& out = reports[i];
    // Text longer than its field is cut but still zero-terminated.
    std::snprintf(out.path, sizeof out.path, "%s", r.path.c_str());
    std::snprintf(out.node, sizeof out.node, "%s", r.node.c_str());
    out.vendor = r.vendor;
    out.product = r.product;
    out.usable = r.usable ? 1 : 0;
    std::snprintf(out.reason, sizeof out.reason, "%s", r.reason.c_str());
    std::snprintf(out.fix, sizeof out.fix, "%s", r.fix.c_str());
  }
  // Not limited by capacity: with 3 found and room for 2, it fills 2 and returns 3.
  return static_cast<int>(found.size());
}
