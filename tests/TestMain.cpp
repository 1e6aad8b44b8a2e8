// main() of every test program. Death tests run in the "threadsafe" style: the child re-executes
// the program up to the death test instead of forking a process whose worker threads (OpenCV's
// parallel loops, Mesa) are gone, where a lock they held would never be released.
//
// After the tests, the program ends the worker threads that outside libraries started (OpenCV's
// parallel loops run on TBB's workers) and, in a sanitizer build, runs the leak check there, while
// the main thread is the only one: LeakSanitizer's exit-time check suspends every thread with
// ptrace, and a thread still starting or ending at that moment has crashed its tracer ("Tracer
// caught signal 11"). Leaks are checked as strictly as at exit; only the moment is earlier.
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <opencv2/core/utility.hpp>

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

namespace {

// Threads of this process, from /proc/self/task (-1 when it cannot be read).
int threadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// Waits a moment for threads that are still ending, then says how many remain, so that a
// crash of the leak check can be told from a leak.
void waitForOtherThreadsToEnd() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int count = threadCount();
  while (count > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    count = threadCount();
  }
  if (count > 1) std::fprintf(stderr, "TestMain: %d threads still alive before the leak check\n", count);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#if defined(__SANITIZE_ADDRESS__)
  // Mesa's rasteriser threads and its shader-cache writer live until the process exits: none in
  // a sanitizer build, unless the caller asks for them.
  setenv("LP_NUM_THREADS", "0", 0);
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  int result = 0;
  {
    // Holding the scheduler from the start lets finalize wait for every worker it made.
    oneapi::tbb::task_scheduler_handle tbbScheduler{oneapi::tbb::attach{}};
    result = RUN_ALL_TESTS();
    // OpenCV's own task arena holds the workers until it is given up.
    cv::setNumThreads(0);
    if (!oneapi::tbb::finalize(tbbScheduler, std::nothrow))
      std::fprintf(stderr, "TestMain: TBB's worker threads could not be ended before exit\n");
  }
#if defined(__SANITIZE_ADDRESS__)
  waitForOtherThreadsToEnd();
  // A leak ends the program here with LeakSanitizer's report and its exit code; the check at
  // exit then does not run again.
  __lsan_do_leak_check();
#endif
  return result;
}
