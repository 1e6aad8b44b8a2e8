#ifndef ZORVEK_DETECTOR_DETECTOREXCEPTION_H
#define ZORVEK_DETECTOR_DETECTOREXCEPTION_H

#include "zorvek/core/util/Exception.h"

#include <string>
#include <utility>

namespace zorvek {
namespace detector {

// The one exception of the detector library; its construction
// writes "Exception Msg: <message>" to std::cerr.
class DetectorException : public core::Exception {
public:
  explicit DetectorException(std::string message) : core::Exception(std::move(message)) {}
};

}  // namespace detector
}  // namespace zorvek

#endif
