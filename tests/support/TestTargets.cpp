/*
 * Builds a small set of targets ready for tests. Each constructor assembles a model from a shape,
 * a random-walk dynamic model and a prototype pose, then has that model fill the target list.
 * Targets can afterwards be moved one by one through their active state.
 */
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
  // The dynamic model is sized by the pose's degrees of freedom, so both must come from the same
  // pose.
  model.reset(new models::ObjModel(shape, boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(pose.dof())),
                                   pose));
  model->addNewTargets(n, list);
}

TestTargets::TestTargets(size_t n, const core::cvdata::Pose& prototype, const core::cvdata::ShapeAppearance& shape) {
  model.reset(new models::ObjModel(boost::shared_ptr<core::cvdata::ShapeAppearance>(new core::cvdata::ShapeAppearance(shape)),
                                   boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(prototype.dof())),
                                   prototype));
  model->addNewTargets(n, list);
}

void TestTargets::place(size_t t, double x, double y) {
  const boost::shared_ptr<core::State> s = list.at(t)->activeState(0);
  math::Vector v(s->pose()->dimension());
  // Reading the current data first preserves pose values beyond the first two. The pose needs at
  // least two values.
  s->getPoseData(v);
  v[0] = x;
  v[1] = y;
  s->setPoseData(v);
}

}  // namespace test
}  // namespace zorvek
