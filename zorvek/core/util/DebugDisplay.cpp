#include "zorvek/core/util/DebugDisplay.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace zorvek {
namespace core {
namespace util {

namespace {

bool probeDisplay() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return false;
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace

bool DebugDisplay::available() {
  static const bool answer = probeDisplay();
  return answer;
}

}  // namespace util
}  // namespace core
}  // namespace zorvek
