#ifndef ZORVEK_MODELS_OBJMODEL_H
#define ZORVEK_MODELS_OBJMODEL_H

#include "zorvek/core/State.h"
#include "zorvek/models/DynamicModel.h"
#include "zorvek/models/Target.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>

namespace zorvek {
namespace core {
namespace cvdata {
class Pose;
class ShapeAppearance;
}  // namespace cvdata
}  // namespace core
namespace models {

// Object model of a kind of target: its shape and appearance, its dynamic model and the state
// structure of its targets (prototype state: a copy of the given pose, data as given, followed by
// the further blocks the dynamic model needs, zero-filled). Shape and dynamic model are shared
// (boost::shared_ptr); the shape may be null. Targets borrow the model, which must outlive them.
class ObjModel {
public:
  // dynamicModel must not be null and must be made for the pose's degrees of freedom
  // (ModelsException otherwise).
  ObjModel(boost::shared_ptr<core::cvdata::ShapeAppearance> shapeApp, boost::shared_ptr<DynamicModel> dynamicModel,
           const core::cvdata::Pose& posePrototype);
  virtual ~ObjModel();

  core::cvdata::ShapeAppearance* getShapeApp() const { return mShapeApp.get(); }
  DynamicModel* getDynamicModel() const { return mDynamicModel.get(); }
  const core::State& prototypeState() const { return *mPrototype; }

  // Appends n new targets of this model to list, with ids below Target::maxNoTargets() that no
  // live target holds (lowest free ids first). When fewer than n ids are free, throws
  // ModelsException and appends nothing.
  void addNewTargets(size_t n, TargetPtrVector& list);

private:
  boost::shared_ptr<core::cvdata::ShapeAppearance> mShapeApp;
  boost::shared_ptr<DynamicModel> mDynamicModel;
  boost::shared_ptr<core::State> mPrototype;
};

}  // namespace models
}  // namespace zorvek

#endif
