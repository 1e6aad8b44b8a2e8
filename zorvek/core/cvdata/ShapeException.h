#ifndef ZORVEK_CORE_CVDATA_SHAPEEXCEPTION_H
#define ZORVEK_CORE_CVDATA_SHAPEEXCEPTION_H

#include "zorvek/core/util/Exception.h"

#include <string>

namespace zorvek {
namespace core {
namespace cvdata {

// Thrown when a shape cannot be built (malformed mesh, unreadable model or texture file) and
// when a shape query gets a link that the shape does not have. The message names the file,
// face, edge, material or link at fault.
class ShapeException : public Exception {
public:
  explicit ShapeException(std::string message) : Exception(std::move(message)) {}
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
