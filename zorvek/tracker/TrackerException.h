#ifndef ZORVEK_TRACKER_TRACKEREXCEPTION_H
#define ZORVEK_TRACKER_TRACKEREXCEPTION_H

#include "zorvek/core/util/Exception.h"

#include <string>
#include <utility>

namespace zorvek {
namespace tracker {

// The one exception of the tracker library; unlike the other libraries' it prints nothing.
class TrackerException : public core::Exception {
public:
  explicit TrackerException(std::string message) : core::Exception(std::move(message), silent) {}
};

}  // namespace tracker
}  // namespace zorvek

#endif
