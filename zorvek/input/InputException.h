#ifndef ZORVEK_INPUT_INPUTEXCEPTION_H
#define ZORVEK_INPUT_INPUTEXCEPTION_H

#include "zorvek/core/util/Exception.h"

#include <string>
#include <utility>

namespace zorvek {
namespace input {

// The one exception of the input library (the sensors and their calibration files); it prints
// nothing when constructed.
class InputException : public core::Exception {
public:
  explicit InputException(std::string message) : core::Exception(std::move(message), silent) {}
};

}  // namespace input
}  // namespace zorvek

#endif
