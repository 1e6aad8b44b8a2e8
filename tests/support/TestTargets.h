#ifndef ZORVEK_TESTS_SUPPORT_TESTTARGETS_H
#define ZORVEK_TESTS_SUPPORT_TESTTARGETS_H

#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"

#include <boost/shared_ptr.hpp>

#include <memory>

namespace zorvek {
namespace core {
namespace cvdata {
class Pose;
class ShapeAppearance;
}  // namespace cvdata
}  // namespace core

namespace test {

// n targets of one model. The default model is image-plane: a flat rectangle of sizeX x sizeY
// pixels centred on the link origin, posed by a 2-D translation (Pose2DTranslation, data (x, y)
// = offset of the rectangle's centre from the principal point), with a random-walk dynamic model. Every target
// has one hypothesis and one partition whose active state is that hypothesis. The model lives
// as long as this object; keep it alive while the targets are used.
struct TestTargets {
  explicit TestTargets(size_t n, double sizeX = 20.0, double sizeY = 20.0);
  // Any pose class and shape (copied), with a random-walk dynamic model.
  TestTargets(size_t n, const core::cvdata::Pose& prototype, const core::cvdata::ShapeAppearance& shape);
  // Sets the first two pose values of target t's active state (the translation of the default
  // model; the state is not warped).
  void place(size_t t, double x, double y);

  std::unique_ptr<models::ObjModel> model;
  models::TargetPtrVector list;
};

}  // namespace test
}  // namespace zorvek

#endif
