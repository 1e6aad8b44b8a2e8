/*
 * Stores a sensor's placement only after one shared check has found every element finite, both at
 * construction and on later changes.
 */
#include "zorvek/input/AbstractSensor.h"

#include "zorvek/input/InputException.h"

#include <cmath>
#include <string>

namespace zorvek {
namespace input {

namespace {

// Returns its argument so the check can run inside the constructor's initialiser list; op puts the
// calling method's name into the error.
const math::Transform& finite(const math::Transform& t, const char* op) {
  for (unsigned r = 0; r < t.rows(); ++r)
    for (unsigned c = 0; c < t.cols(); ++c)
      if (!std::isfinite(t(r, c))) {
        throw InputException(std::string(op) + ": the camera-from-world transform holds a value that is not finite");
      }
  return t;
}

}  // namespace

AbstractSensor::AbstractSensor(const math::Transform& camFromWorld)
    : mCamFromWorld(finite(camFromWorld, "AbstractSensor::AbstractSensor()")) {}

AbstractSensor::~AbstractSensor() {}

void AbstractSensor::setSensorPosition(const math::Transform& camFromWorld) {
  mCamFromWorld = finite(camFromWorld, "AbstractSensor::setSensorPosition()");
}

}  // namespace input
}  // namespace zorvek
