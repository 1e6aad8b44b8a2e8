/*
 * Checks that a dynamic model fits a pose, builds the prototype state from both, and creates
 * targets in batches. A batch first reserves its ids in the table kept by Target, then gives each
 * id to one new target, whose destructor returns it.
 */
#include "zorvek/models/ObjModel.h"

#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/models/ModelsException.h"

#include <string>

namespace zorvek {
namespace models {

ObjModel::ObjModel(boost::shared_ptr<core::cvdata::ShapeAppearance> shapeApp,
                   boost::shared_ptr<DynamicModel> dynamicModel, const core::cvdata::Pose& posePrototype)
    : mShapeApp(shapeApp), mDynamicModel(dynamicModel) {
  if (!mDynamicModel) throw ModelsException("ObjModel::ObjModel(): the dynamic model is null");
  if (mDynamicModel->poseDoF() != posePrototype.dof()) {
    throw ModelsException("ObjModel::ObjModel(): the dynamic model is made for " +
                          std::to_string(mDynamicModel->poseDoF()) + " pose degrees of freedom, the pose has " +
                          std::to_string(posePrototype.dof()));
  }
  mPrototype.reset(new core::State(posePrototype, mDynamicModel->furtherBlockDimensions()));
}

ObjModel::~ObjModel() {}

void ObjModel::addNewTargets(size_t n, TargetPtrVector& list) {
  const std::vector<uint32_t> ids = Target::reserveIds(n);
  TargetPtrVector created;
  created.reserve(n);
  try {
    for (uint32_t id : ids) {
      boost::shared_ptr<Target> t(new Target(this, id));
      // The constructor's own reserveId found the id taken and left the flag false; unset, the id
      // would never be freed.
      t->mHoldsId = true;  // reserved above
      created.push_back(t);
    }
  } catch (...) {
    // Targets in created free their own ids as the vector unwinds. With 5 ids and a failure at the
    // third target, ids[2] to ids[4] remain.
    for (size_t i = created.size(); i < ids.size(); ++i) Target::releaseId(ids[i]);
    throw;
  }
  list.insert(list.end(), created.begin(), created.end());
}

}  // namespace models
}  // namespace zorvek
