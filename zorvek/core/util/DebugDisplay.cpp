#include "zorvek/core/util/DebugDisplay.h"

#include <X11/Xlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace zorvek {
namespace core {
namespace util {

namespace {

std::atomic<bool> gEnabled(true);

bool probeDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  // A busy X server refuses connections for a moment (several test processes connecting at
  // once): a few tries, 50 ms apart, before the answer is no.
  Display* display = nullptr;
  for (int attempt = 0; display == nullptr && attempt < 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    display = XOpenDisplay(name);
  }
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace

void DebugDisplay::setEnabled(bool on) { gEnabled.store(on); }

bool DebugDisplay::enabled() { return gEnabled.load(); }

bool DebugDisplay::showWindows() { return enabled() && available(); }

bool DebugDisplay::available() {
  static const bool answer = probeDisplay();
  return answer;
}

}  // namespace util
}  // namespace core
}  // namespace zorvek
