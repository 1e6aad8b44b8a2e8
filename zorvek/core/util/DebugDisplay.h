#ifndef ZORVEK_CORE_UTIL_DEBUGDISPLAY_H
#define ZORVEK_CORE_UTIL_DEBUGDISPLAY_H

namespace zorvek {
namespace core {
namespace util {

// Whether debug windows (OpenCV HighGUI) can be shown. HighGUI ends the process when it cannot
// open a display, so every debug window asks here first and is skipped, silently, when the
// answer is false.
class DebugDisplay {
public:
  // True when an X display can be opened on DISPLAY. The first call tries once (and closes the
  // connection again); later calls return the cached answer. Thread-safe.
  static bool available();

private:
  DebugDisplay() = delete;
};

}  // namespace util
}  // namespace core
}  // namespace zorvek

#endif
