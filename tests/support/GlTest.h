#ifndef ZORVEK_TESTS_SUPPORT_GLTEST_H
#define ZORVEK_TESTS_SUPPORT_GLTEST_H

#include "zorvek/core/util/DebugDisplay.h"

#include <gtest/gtest.h>

// For tests that need OpenGL: skips the test, with the reason, when no X display can be opened.
// Under scripts/with-display.sh (and CI) a display exists, so the test runs and a failure to
// create the context fails it. The context itself comes from GLScene::init() (or
// core::SystemManager), once per process; later scenes reuse it.
#define ZORVEK_SKIP_WITHOUT_DISPLAY()                                                              \
  do {                                                                                             \
    if (!::zorvek::core::util::DebugDisplay::available())                                          \
      GTEST_SKIP() << "no X display can be opened (run the tests under scripts/with-display.sh)"; \
  } while (0)

#endif
