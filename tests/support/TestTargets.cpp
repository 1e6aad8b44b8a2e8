#include "support/TestTargets.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/math/Vector.h"
#include "zorvek/models/RandomWalkModel.h"

namespace zorvek {
namespace test {

TestTargets::TestTargets(size_t n, double sizeX, double sizeY) {
  boost::shared_ptr<core::cvdata::ShapeAppearance> shape(
      new core::cvdata::ShapeAppearance(core::cvdata::ShapeFactory::rectangle(sizeX, sizeY)));
  core::cvdata::Pose2DTranslation pose;
  model.reset(new models::ObjModel(shape, boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(pose.dof())),
                                   pose));
  model->addNewTargets(n, list);
}

void TestTargets::place(size_t t, double x, double y) {
  math::Vector v(2);
  v[0] = x;
  v[1] = y;
  list.at(t)->activeState(0)->setPoseData(v);
}

}  // namespace test
}  // namespace zorvek
