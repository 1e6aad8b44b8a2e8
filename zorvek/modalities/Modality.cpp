/*
 * Builds and walks a tree of visual cues, in which a parent hands sampling, updating,
 * preprocessing and invalidation on to its children, level by level. Match results travel the
 * other way: callChildrenMatches lets each child write into the record list stored beside its
 * pointer, where a derived parent can read them. Copying takes two steps, as the copy constructor
 * takes over the node's own settings and cloneChildrenFrom rebuilds the subtree from clones. The
 * match methods here only throw, so a leaf has to override the one for its level.
 */
#include "zorvek/modalities/Modality.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/modelprojection/WarpBack.h"

#include <memory>

namespace zorvek {
namespace modalities {

using core::cvdata::T_LEVEL;
using core::cvdata::T_MEAS_FEAT;
using core::cvdata::T_MEAS_OBJ;
using core::cvdata::T_MEAS_PIX;

namespace {
constexpr int kDefaultMeasRequest = 31;

// Resizes a record list to n, keeping existing records and filling new slots with fresh ones.
template <class List, class Make>
void resizeRecords(List& list, size_t n, Make make) {
  // Resizing leaves null pointers in the new slots, which must be filled before a match
  // dereferences them. Going from 3 records to 5 keeps records 0 to 2 with their old contents and
  // creates 3 and 4; going from 5 to 3 drops the last two.
  const size_t old = list.size();
  list.resize(n);
  for (size_t i = old; i < n; ++i) list[i].reset(make());
}
}  // namespace

Modality::Modality(modelprojection::Warp* warp, int cam)
    : mCamIdx(cam),
      mOwnsChildren(false),
      mIter(0),
      mNChildren(0),
      mParent(nullptr),
      mWarp(warp),
      mWarpBack(nullptr) {
  if (warp == nullptr) throw ModalitiesException("Warp instance was NULL");
  // Both sides are signed: with 2 sensors, 0 and 1 pass, 2 throws and -1 passes.
  if (cam >= static_cast<int>(warp->getImageSensorCount()))
    throw ModalitiesException("Camera index is greater than the sensors specified inside the given warp instance");
  addParameter<int>(construct_MeasRequest, kDefaultMeasRequest);
}

Modality::Modality(modelprojection::WarpBack* warpBack, int cam)
    : mCamIdx(cam),
      mOwnsChildren(false),
      mIter(0),
      mNChildren(0),
      mParent(nullptr),
      mWarp(nullptr),
      mWarpBack(warpBack) {
  if (warpBack == nullptr) throw ModalitiesException("Warp-back instance was NULL");
  if (cam >= static_cast<int>(warpBack->getImageSensorCount()))
    throw ModalitiesException(
        "Camera index is greater than the sensors specified inside the given warp-back instance");
  addParameter<int>(construct_MeasRequest, kDefaultMeasRequest);
}

// The parameter container starts empty instead of being copied, so each class has to add its own
// parameters again, as done here for the request mask. The copy has no parent and no children
// until cloneChildrenFrom or addChild runs.
Modality::Modality(const Modality& other)
    : core::util::ParameterContainer(),
      mCamIdx(other.mCamIdx),
      mOwnsChildren(false),
      mIter(0),
      mNChildren(0),
      mParent(nullptr),
      mWarp(other.mWarp),
      mWarpBack(other.mWarpBack) {
  addParameter<int>(construct_MeasRequest, other.getParameter<int>(construct_MeasRequest));
}

Modality::~Modality() {
  if (mOwnsChildren) {
    for (T_CHILD_PIXEL& c : mChildModalityPixel) delete c.first;
    for (T_CHILD_FEATURE& c : mChildModalityFeature) delete c.first;
    for (T_CHILD_OBJECT& c : mChildModalityObject) delete c.first;
  }
}

void Modality::init() { clearParameterStatus(); }

void Modality::addChild(Modality* child, T_LEVEL level) {
  if (child == nullptr) throw ModalitiesException("no child feature provided!");
  if (level != core::cvdata::PIXEL_LEVEL && level != core::cvdata::FEATURE_LEVEL &&
      level != core::cvdata::OBJECT_LEVEL)
    throw ModalitiesException("addChild(): Level not handled yet, exiting.");
  // A subtree must be complete before it is attached: give a child its own children first, then
  // add it to its parent. The reverse order ends in this throw.
  if (mParent != nullptr) throw ModalitiesException("This way of building the pipeline is not implemented.");
  // A child that is this modality or above it would make every walk over the tree endless.
  for (const Modality* m = this; m != nullptr; m = m->mParent) {
    if (m == child)
      throw ModalitiesException("Modality::addChild(): the child is this modality or one of its parents (a cycle)");
    if (m->mParent == m) break;
  }

  child->setParent(this);
  switch (level) {
    case core::cvdata::PIXEL_LEVEL:
      // The number of targets is unknown here, so the list starts with one record and
      // callChildrenMatches resizes it.
      mChildModalityPixel.emplace_back(child, core::cvdata::T_MEAS_PIXPtrVector(1));
      mChildModalityPixel.back().second[0].reset(new T_MEAS_PIX(false));
      break;
    case core::cvdata::FEATURE_LEVEL:
      mChildModalityFeature.emplace_back(child, core::cvdata::T_MEAS_FEATPtrVector(1));
      mChildModalityFeature.back().second[0].reset(new T_MEAS_FEAT(1, 0, 0, nullptr));
      break;
    default:
      mChildModalityObject.emplace_back(child, core::cvdata::T_MEAS_OBJPtrVector(1));
      mChildModalityObject.back().second[0].reset(new T_MEAS_OBJ(0, 0, nullptr));
      break;
  }
  // The count goes up before the refresh because getCamIdx visits the children only when it is
  // above zero. Passing the member set itself refreshes it without adding this modality's own
  // index.
  ++mNChildren;
  getCamIdx(&mCamIdxSet);
}

int Modality::sampleModelFeatures(const models::TargetPtrVector& targets) {
  for (T_CHILD_PIXEL& c : mChildModalityPixel) c.first->sampleModelFeatures(targets);
  for (T_CHILD_FEATURE& c : mChildModalityFeature) c.first->sampleModelFeatures(targets);
  for (T_CHILD_OBJECT& c : mChildModalityObject) c.first->sampleModelFeatures(targets);
  return 0;
}

int Modality::updateModelFeatures(const models::TargetPtrVector& targets) {
  for (T_CHILD_PIXEL& c : mChildModalityPixel) c.first->updateModelFeatures(targets);
  for (T_CHILD_FEATURE& c : mChildModalityFeature) c.first->updateModelFeatures(targets);
  for (T_CHILD_OBJECT& c : mChildModalityObject) c.first->updateModelFeatures(targets);
  return 0;
}

int Modality::preProcess(const core::cvdata::CvData& data) {
  for (T_CHILD_PIXEL& c : mChildModalityPixel) c.first->preProcess(data);
  for (T_CHILD_FEATURE& c : mChildModalityFeature) c.first->preProcess(data);
  for (T_CHILD_OBJECT& c : mChildModalityObject) c.first->preProcess(data);
  return 0;
}

int Modality::preProcess(const core::cvdata::Image& image) {
  // The cast selects the CvData overload; without it the call would resolve to this same function
  // and recurse without end.
  return preProcess(static_cast<const core::cvdata::CvData&>(image));
}

// addChild does not check that a child supports the level it is added at, so a mismatch shows up
// only when the match runs and throws.
int Modality::matchPixLevel(const models::TargetPtrVector&, core::cvdata::T_MEAS_PIXPtrVector&, size_t) {
  throw ModalitiesException("ERROR: matchPixelLevel is not supported by this modality or not implemented yet!");
}

int Modality::matchFeatLevel(const models::TargetPtrVector&, core::cvdata::T_MEAS_FEATPtrVector&, size_t) {
  throw ModalitiesException("ERROR: matchFeatLevel is not supported by this modality or not implemented yet!");
}

int Modality::matchObjLevel(const models::TargetPtrVector&, core::cvdata::T_MEAS_OBJPtrVector&, size_t) {
  throw ModalitiesException("ERROR: matchObjLevel is not supported by this modality or not implemented yet!");
}

void Modality::invalidateFeatures() {
  for (T_CHILD_PIXEL& c : mChildModalityPixel) c.first->invalidateFeatures();
  for (T_CHILD_FEATURE& c : mChildModalityFeature) c.first->invalidateFeatures();
  for (T_CHILD_OBJECT& c : mChildModalityObject) c.first->invalidateFeatures();
}

void Modality::getCamIdx(std::set<int>* out) {
  if (out == nullptr) throw ModalitiesException("ERROR: no output cam Idx vector provided!");
  // Rebuilt from the children at every call, so an index that no child reports any longer
  // disappears. For a parent on camera 0 with leaves on cameras 1 and 2, the member set becomes
  // {1, 2} and a caller's set gains {0, 1, 2}.
  mCamIdxSet.clear();
  if (mNChildren > 0) {
    for (T_CHILD_PIXEL& c : mChildModalityPixel) c.first->getCamIdx(&mCamIdxSet);
    for (T_CHILD_FEATURE& c : mChildModalityFeature) c.first->getCamIdx(&mCamIdxSet);
    for (T_CHILD_OBJECT& c : mChildModalityObject) c.first->getCamIdx(&mCamIdxSet);
  }
  if (out != &mCamIdxSet) {
    out->insert(mCamIdxSet.begin(), mCamIdxSet.end());
    out->insert(mCamIdx);
  }
}

void Modality::cloneChildrenFrom(const Modality& other) {
  if (other.mNChildren == 0 || mNChildren != 0) return;
  // Owned from the first clone on, so that a throw part-way leaves nothing behind.
  mOwnsChildren = true;
  auto addClone = [this](const Modality* child, T_LEVEL level) {
    // The unique_ptr deletes the clone when addChild refuses it. Once addChild returns, the
    // pointer is in a child list and the destructor takes over.
    std::unique_ptr<Modality> copy(child->clone());
    addChild(copy.get(), level);
    copy.release();
  };
  for (const T_CHILD_PIXEL& c : other.mChildModalityPixel) addClone(c.first, core::cvdata::PIXEL_LEVEL);
  for (const T_CHILD_FEATURE& c : other.mChildModalityFeature) addClone(c.first, core::cvdata::FEATURE_LEVEL);
  for (const T_CHILD_OBJECT& c : other.mChildModalityObject) addClone(c.first, core::cvdata::OBJECT_LEVEL);
  mNChildren = other.mNChildren;
  // Taken only after the clones are added, because addChild throws on a modality that has a
  // parent. The source's parent does not list this copy as a child.
  mParent = other.mParent;
  mCamIdxSet = other.mCamIdxSet;
}

int Modality::callChildrenMatches(const models::TargetPtrVector& targets, size_t part) {
  const size_t n = targets.size();
  for (T_CHILD_PIXEL& c : mChildModalityPixel) {
    // Kept records still hold the previous call's values, so a field that the child's match leaves
    // alone stays as it was.
    resizeRecords(c.second, n, [] { return new T_MEAS_PIX(false); });
    c.first->matchPixLevel(targets, c.second, part);
  }
  for (T_CHILD_FEATURE& c : mChildModalityFeature) {
    resizeRecords(c.second, n, [] { return new T_MEAS_FEAT(1, 0, 0, nullptr); });
    c.first->matchFeatLevel(targets, c.second, part);
  }
  for (T_CHILD_OBJECT& c : mChildModalityObject) {
    resizeRecords(c.second, n, [] { return new T_MEAS_OBJ(0, 0, nullptr); });
    c.first->matchObjLevel(targets, c.second, part);
  }
  return 0;
}

void Modality::setParent(Modality* parent) { mParent = parent; }

void Modality::resetIter() {
  if (mNChildren == 0) {
    mIter = 0;
    return;
  }
  for (T_CHILD_PIXEL& c : mChildModalityPixel) c.first->resetIter();
  for (T_CHILD_FEATURE& c : mChildModalityFeature) c.first->resetIter();
  for (T_CHILD_OBJECT& c : mChildModalityObject) c.first->resetIter();
}

namespace {
template <class List>
Modality* childAt(List& list, size_t i) {
  if (i >= list.size()) throw ModalitiesException("ERROR: too high index number in getChildModality");
  return list[i].first;
}
}  // namespace

Modality* Modality::getChildModalityPixel(size_t i) { return childAt(mChildModalityPixel, i); }
Modality* Modality::getChildModalityFeature(size_t i) { return childAt(mChildModalityFeature, i); }
Modality* Modality::getChildModalityObject(size_t i) { return childAt(mChildModalityObject, i); }

}  // namespace modalities
}  // namespace zorvek
