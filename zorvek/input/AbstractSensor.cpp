#include "zorvek/input/AbstractSensor.h"

namespace zorvek {
namespace input {

AbstractSensor::AbstractSensor(const math::Transform& camFromWorld) : mCamFromWorld(camFromWorld) {}

AbstractSensor::~AbstractSensor() {}

}  // namespace input
}  // namespace zorvek
