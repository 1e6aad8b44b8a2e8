#ifndef ZORVEK_CORE_UTIL_DEBUGDISPLAY_H
#define ZORVEK_CORE_UTIL_DEBUGDISPLAY_H

namespace zorvek {
namespace core {
namespace util {

// The one switch for the debug windows (OpenCV HighGUI) of every zorvek library, and whether
// they can be shown at all.
//
// Applications and tests that run a tracking loop turn them off before building anything:
//
//   zorvek::core::util::DebugDisplay::setEnabled(false);
//
// Off, no library call opens or refreshes a window or waits for a key (cvWaitKey), whatever the
// modality's own parameters say; debug images that a modality draws into its own buffers are
// still drawn. On (the default), each window is shown where its class shows it, but only when an
// X display can be opened: HighGUI ends the process when it cannot open one, so without a
// display the window is skipped, silently, and the call goes on.
class DebugDisplay {
public:
  // Debug windows on (true, the default) or off; takes effect at the next window. Thread-safe.
  static void setEnabled(bool on);
  static bool enabled();

  // True when an X display can be opened on DISPLAY. The first call tries once (and closes the
  // connection again); later calls return the cached answer. Thread-safe.
  static bool available();

  // A library may show a debug window now: enabled() and available().
  static bool showWindows();

private:
  DebugDisplay() = delete;
};

}  // namespace util
}  // namespace core
}  // namespace zorvek

#endif
