#ifndef ZORVEK_INPUT_ABSTRACTSENSOR_H
#define ZORVEK_INPUT_ABSTRACTSENSOR_H

#include "zorvek/math/Transform.h"

namespace zorvek {
namespace input {

// Base of the sensors: the sensor's placement in the world.
class AbstractSensor {
public:
  // camFromWorld: 4 x 4 transform taking world coordinates into the sensor frame (identity by
  // default); a value that is not finite throws InputException.
  explicit AbstractSensor(const math::Transform& camFromWorld = math::Transform());
  virtual ~AbstractSensor();

  // The camera-from-world transform.
  const math::Transform& sensorPosition() const { return mCamFromWorld; }
  // Throws InputException, keeping the placement, for a value that is not finite.
  void setSensorPosition(const math::Transform& camFromWorld);

private:
  math::Transform mCamFromWorld;
};

}  // namespace input
}  // namespace zorvek

#endif
