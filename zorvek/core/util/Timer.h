#ifndef ZORVEK_CORE_UTIL_TIMER_H
#define ZORVEK_CORE_UTIL_TIMER_H

#include <sys/time.h>

namespace zorvek {
namespace core {
namespace util {

// Wall-clock stopwatch with microsecond resolution. Readings are informative only.
class Timer {
public:
  Timer() {
    mStart.tv_sec = 0;
    mStart.tv_usec = 0;
    mStop.tv_sec = 0;
    mStop.tv_usec = 0;
  }
  virtual ~Timer() {}

  // Starts timing; clears the stop time.
  void start() {
    gettimeofday(&mStart, nullptr);
    mStop.tv_sec = 0;
    mStop.tv_usec = 0;
  }
  // Stops timing; returns the elapsed seconds.
  double stop() {
    gettimeofday(&mStop, nullptr);
    return elapsed();
  }
  // Seconds from start to stop; while running (no stop since start), from start to now.
  double elapsed() const {
    timeval end = mStop;
    if (end.tv_sec == 0 && end.tv_usec == 0) gettimeofday(&end, nullptr);
    return static_cast<double>(end.tv_sec - mStart.tv_sec) + 1e-6 * static_cast<double>(end.tv_usec - mStart.tv_usec);
  }

private:
  timeval mStart;
  timeval mStop;
};

}  // namespace util
}  // namespace core
}  // namespace zorvek

#endif
