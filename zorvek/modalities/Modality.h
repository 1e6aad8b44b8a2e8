#ifndef ZORVEK_MODALITIES_MODALITY_H
#define ZORVEK_MODALITIES_MODALITY_H

#include "zorvek/core/cvdata/CvData.h"
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_OBJ.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_PIX.h"
#include "zorvek/core/util/ParameterContainer.h"
#include "zorvek/models/Target.h"

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {
class Image;
}
}  // namespace core
namespace modelprojection {
class Warp;
class WarpBack;
}  // namespace modelprojection

namespace modalities {

// Abstract base of every visual cue. A modality is bound to one camera (mCamIdx) and to the Warp
// that projects targets into it; its match operation of one level (pixel, feature or object)
// fills one record per target, evaluating the target's active state of a partition.
//
// A parent modality holds children in three lists, one per level, each child paired with its
// own record list (one record per target). Children given to addChild stay the caller's;
// children made by cloneChildrenFrom are owned and deleted with the parent. The Warp and the
// parent are borrowed. Throws ModalitiesException. One thread.
//
// Image preprocessing: every concrete modality overrides preProcess(const Image&), through which
// the application hands it each new frame. It is declared virtual here, so a call with an Image
// through a Modality* reaches the concrete class's own override; the default forwards to
// preProcess(const CvData&), which hands the data to every child's preProcess(const CvData&)
// (a parent does not forward images to its children's image overload). Subclasses that override
// one overload write `using Modality::preProcess;` so that the other stays visible.
class Modality : public core::util::ParameterContainer {
public:
  // Offline parameter 0: measurement request bitmask (MEAS_Z 1 ... MEAS_PRECISION 16), default 31.
  // Subclasses number their offline parameters from 1.
  static constexpr unsigned int construct_MeasRequest = 0;

  typedef std::pair<Modality*, core::cvdata::T_MEAS_PIXPtrVector> T_CHILD_PIXEL;
  typedef std::pair<Modality*, core::cvdata::T_MEAS_FEATPtrVector> T_CHILD_FEATURE;
  typedef std::pair<Modality*, core::cvdata::T_MEAS_OBJPtrVector> T_CHILD_OBJECT;

  // Throws "Warp instance was NULL" for a null warp and "Camera index is greater than the sensors
  // specified inside the given warp instance" when cam is not below the warp's sensor count
  // (compared as signed numbers: a negative cam, meaning no particular camera, is accepted;
  // modalities that keep per-camera data refuse it themselves).
  Modality(modelprojection::Warp* warp, int cam);
  // The same for a warp-back (mWarpBack set, mWarp null): "Warp-back instance was NULL" and
  // "Camera index is greater than the sensors specified inside the given warp-back instance".
  Modality(modelprojection::WarpBack* warpBack, int cam);
  // Copies the camera index, warp and the request bitmask (the source must have run init()
  // after its last offline change); no child is copied (see cloneChildrenFrom).
  Modality(const Modality& other);
  Modality& operator=(const Modality&) = delete;
  // Deletes the children when they were made by cloneChildrenFrom.
  ~Modality() override;

  // Clears the parameter status; every subclass init() calls it first.
  void init() override;

  // A new copy made by the concrete class's copy constructor (which runs init()); caller owns it.
  virtual Modality* clone() const = 0;

  // Appends child at level with one fresh record, makes this modality its parent and refreshes
  // the camera-index set. Throws, before changing anything, "no child feature provided!" for a
  // null child, "addChild(): Level not handled yet, exiting." for a level other than 0, 1, 2,
  // and "This way of building the pipeline is not implemented." when this modality has a parent
  // itself, and "addChild(): the child is this modality or one of its parents (a cycle)". The
  // child stays the caller's.
  virtual void addChild(Modality* child, core::cvdata::T_LEVEL level);

  // Pass on to every child (pixel, feature, object lists in order), ignoring their results;
  // return 0.
  virtual int sampleModelFeatures(const models::TargetPtrVector& targets);
  virtual int updateModelFeatures(const models::TargetPtrVector& targets);
  virtual int preProcess(const core::cvdata::CvData& data);

  // Match operations: fill meas[t] for every target t from its active state of partition part;
  // 0 on success, non-zero when the match failed. The base refuses with
  // "ERROR: match...Level is not supported by this modality or not implemented yet!".
  virtual int matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                            size_t part);
  virtual int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                             size_t part);
  virtual int matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                            size_t part);

  // Called right before every match call; a parent passes it on to every child.
  virtual void invalidateFeatures();

  // Refreshes this modality's set of its children's camera indices; when out is another set,
  // inserts that set and this modality's own index into out. Throws
  // "ERROR: no output cam Idx vector provided!" for a null out.
  virtual void getCamIdx(std::set<int>* out);

  // When other has children and this modality has none: adds the clone() of every child of
  // other at its level (owned), then takes other's child count, parent and camera-index set.
  virtual void cloneChildrenFrom(const Modality& other);

  // For every child entry: resizes its record list to the number of targets (records kept, new
  // slots get fresh records), then runs the child's match of its level. Results ignored; 0.
  virtual int callChildrenMatches(const models::TargetPtrVector& targets, size_t part);

  virtual void setParent(Modality* parent);

  // The concrete modality's own frame preprocessing (see the class comment); the default hands
  // the image to preProcess(const CvData&).
  virtual int preProcess(const core::cvdata::Image& image);

  // A leaf sets its iteration counter to 0; a parent resets every child and keeps its own.
  void resetIter();

  // The i-th child of that level; throws "ERROR: too high index number in getChildModality"
  // when i is not below the level's count.
  Modality* getChildModalityPixel(size_t i);
  Modality* getChildModalityFeature(size_t i);
  Modality* getChildModalityObject(size_t i);

  int getCamIndex() const { return mCamIdx; }
  Modality* getParent() const { return mParent; }
  modelprojection::Warp* getWarp() const { return mWarp; }
  unsigned int getNChildren() const { return mNChildren; }
  unsigned int getIter() const { return mIter; }
  bool getOwnsChildren() const { return mOwnsChildren; }

protected:
  int mCamIdx;
  bool mOwnsChildren;
  unsigned int mIter;
  unsigned int mNChildren;
  Modality* mParent;
  modelprojection::Warp* mWarp;
  // Set by a warp-back constructor once WarpBack exists; null for the warp constructor.
  modelprojection::WarpBack* mWarpBack;
  std::set<int> mCamIdxSet;
  std::vector<T_CHILD_PIXEL> mChildModalityPixel;
  std::vector<T_CHILD_FEATURE> mChildModalityFeature;
  std::vector<T_CHILD_OBJECT> mChildModalityObject;
};

}  // namespace modalities
}  // namespace zorvek

#endif
