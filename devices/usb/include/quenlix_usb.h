/* The USB boards of the device list's "usb:VVVV:PPPP" entries as the bus shows them now, the
 * usable ones and those that cannot be used, with the reason and the fix. Exported by the
 * platform library, for tools that tell the user what is connected (quenlix-acq --list).
 */
#ifndef QUENLIX_USB_H
#define QUENLIX_USB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** One present USB device with the ids of a usb: entry. */
typedef struct QxUsbReport {
  char path[32];    /**< bus and port path, "1-2.3" */
  char node[32];    /**< device node, "/dev/bus/usb/001/004" */
  uint16_t vendor;  /**< its vendor id */
  uint16_t product; /**< its product id */
  int32_t usable;   /**< 1: the library can open it now; 0: see reason */
  char reason[256]; /**< why it cannot be used, in words; empty when usable */
  char fix[256];    /**< what to do about it; empty when usable */
} QxUsbReport;

/** Looks at the bus now and describes every device with the ids of a usb: entry, entries in the
 * order of the device list and each entry's devices in bus order. Fills up to `capacity`
 * reports (none when reports is NULL). Returns the number of devices found. */
int QxUsb_Report(QxUsbReport* reports, int capacity);

#ifdef __cplusplus
}
#endif

#endif /* QUENLIX_USB_H */
