#ifndef ZORVEK_CORE_CVDATA_POSE_POSE_H
#define ZORVEK_CORE_CVDATA_POSE_POSE_H

#include "zorvek/core/cvdata/CvData.h"
#include "zorvek/core/cvdata/pose/CamTableView.h"
#include "zorvek/core/cvdata/pose/PoseStore.h"
#include "zorvek/core/cvdata/pose/PoseStoreView.h"
#include "zorvek/core/util/Assert.h"
#include "zorvek/math/Transform.h"
#include "zorvek/math/Vector.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <typeinfo>
#include <vector>

namespace zorvek {
namespace modelprojection {
class Warp;
}
namespace core {
class State;
namespace cvdata {

// Pose of a target: the placement of every rigid link of its object model in the world frame.
//
// Parameters. A pose has a data vector of dimension() values (its parameters) and an increment
// of dof() values. The pose that is projected, and the data vector that getData returns, is the
// base point composed with the increment: data = base (+) increment, where (+) is the class's
// composition (additive for Euclidean parameters; see each class). setIncrement moves the pose
// relative to the base point; foldIncrement makes the current pose the new base point and the
// increment zero without moving the pose; setData sets the pose and folds (increment zero).
// So a filter that adds to the increment moves the pose, and everything that reads data sees
// the moved pose. Every pose class of this library has dimension() == dof().
//
// Derived data. worldT(link) is the world-from-link transform (4 x 4; for image-plane classes
// it maps model coordinates to pixel offsets from the principal point, and Warp's
// camT = sensorPosition() x worldT keeps that meaning only for a sensor at the identity). jacT(link, j) is its
// exact derivative with respect to increment component j at the current increment. Both are
// refreshed lazily: getWorldT refreshes the world transforms when getUpdateFlag() is
// WORLD_STALE, getJacT the derivatives when getJacTRefreshFlag() is set; preWarpUpdate and
// refresh bring everything up to date at once. computeJacT writes every derivative: while the
// refresh flag is set their values are not used, and assignment does not copy them.
//
// Storage. The parameters (data, base point, increment), the world transforms, the camera
// tables and the derivative transforms live in one contiguous store of the pose, so that
// copying a pose is one copy of that store (or of its parts that are current). Subclasses
// reach them through views (PoseStoreView.h) that the pose points anew whenever it lays the
// store out again. The pose of a State made by State::clone lives inside the state's own
// allocation, its store too where it fits (PoseStore.h).
//
// Per-camera tables. mForceCreateCamT, the camera tables and their refresh flags are
// created and written by modelprojection::Warp only (createPoseCamData, warpUpdate); the pose
// owns them and copies them with itself. Assignment writes into tables of the same shape in
// place, and leaves out a camera's screen Jacobians while its refresh flag is set (Warp
// recomputes them before reading them). Views (CamTableView.h):
//   getCamK(cam)                12 values, the 3 x 4 intrinsics K column-major (K(r, c) at 3c + r)
//   getCamT(cam, link)          16 values, camera-from-link transform column-major (T(r, c) at 4c + r)
//   getJacScreen(cam, link)     12 rows (row 3c + r), each dof() values: entry j = M_j(r, c)
//   getJacScreenRefreshFlag(cam) true when the screen Jacobians of cam must be recomputed
//
// Type codes (CvData::type()): bit 31 (POSE_2D_BIT) for image-plane classes, bit 30
// (POSE_3D_BIT) for 3-D classes. Not thread-safe; the lazy refreshes write from readers.
class Pose : public CvData {
  friend class zorvek::modelprojection::Warp;
  friend class zorvek::core::State;

public:
  // getUpdateFlag(): which representation is behind.
  static constexpr uint32_t DATA_STALE = 0;   // world transforms newer than the data vector
  static constexpr uint32_t WORLD_STALE = 1;  // data or increment newer than the world transforms
  static constexpr uint32_t UP_TO_DATE = 2;
  // getUpdateIncFlag(): INC_CURRENT after preWarpUpdate or refresh (Warp then skips the
  // pre-warp update), INC_CHANGED after any change of data or increment.
  static constexpr int INC_CHANGED = 0;
  static constexpr int INC_CURRENT = 3;

  static constexpr size_t kCamKSize = 12;
  static constexpr size_t kCamTSize = 16;

  virtual ~Pose();

  // A new pose of the same class, equal to this one (tables included); the caller owns it.
  virtual Pose* clone() const = 0;
  // This pose becomes equal to other, which must be of the same class (core::Exception
  // otherwise); this object keeps its address.
  virtual void assign(const Pose& other) = 0;
  // As assign(other), but without the derived transforms (world, camera and derivative
  // transforms, screen Jacobians), for a caller that moves this pose right after and then lets
  // Warp::warpUpdate rewrite every camera: their values stay this pose's old ones, the flags say
  // what other's say. It does so, and returns true, only for a class that recomputes world
  // transforms from the parameters alone, with tables for exactly cams cameras and every link,
  // the same layout as other, and other's data current; otherwise it is assign(other) and returns
  // false. After true the caller rewrites them (changes the parameters, then warpUpdate of every
  // camera) or calls assignTransforms(other); nothing may read the pose in between.
  virtual bool assignWithoutTransforms(const Pose& other, std::size_t cams);
  // After assignWithoutTransforms(other) returned true: takes other's derived transforms as
  // assign copies them, so that the pose is what assign(other) and the same changes since
  // (short of the rewrite) would have left.
  void assignTransforms(const Pose& other);

  uint32_t dof() const { return mIncDim; }
  uint32_t dimension() const { return mDim; }
  uint32_t links() const { return mNLink; }
  uint32_t getUpdateFlag() const { return mUpdateFlag; }
  int getUpdateIncFlag() const { return mUpdateIncFlag; }
  bool getJacTRefreshFlag() const { return mJacTRefresh; }

  // vec = the data vector (refreshed first when it is stale); vec must hold dimension() values.
  void getData(math::Vector& vec) {
    // mData's length is mDim, read from the line that holds the flag and the view.
    ZORVEK_ASSERT(vec.dimension() == mData.dimension() && "ERROR: getData - vector sizes does not match!");
    if (mUpdateFlag == DATA_STALE) refreshData();
    if (vec.cols() != 1) vec.resize(mData.dimension());
    mData.copyTo(vec.data());
  }

  // ---- per-camera tables (written by Warp) ----
  // The tables of all cameras share one contiguous store; the accessors hand out views into it
  // (see CamTableView.h), valid until the tables are created again.

  CamValues<double> getCamK(size_t cam) {
    ZORVEK_ASSERT(!mForceCreateCamT && "ERROR: camera data must be first created!");
    ZORVEK_ASSERT(cam < mTableCams && "ERROR: too high camera index!");
    return CamValues<double>(camKAt(cam), kCamKSize);
  }

  CamValues<const double> getCamT(size_t cam, size_t link) const {
    ZORVEK_ASSERT(!mForceCreateCamT && "ERROR: camera data must be first created!");
    ZORVEK_ASSERT(cam < mTableCams && "ERROR: too high camera index!");
    ZORVEK_ASSERT(link < mTableLinks && "ERROR: too high link number!");
    return CamValues<const double>(camTAt(cam, link), kCamTSize);
  }

  void setCamT(const std::vector<double>& camT, size_t cam, size_t link) {
    ZORVEK_ASSERT(!mForceCreateCamT && "ERROR: camera data must be first created!");
    ZORVEK_ASSERT(camT.size() == 16 && "ERROR: input vector has not the correct size!");
    ZORVEK_ASSERT(mHasCamTables && "ERROR: mCamT was not initialized before!");
    ZORVEK_ASSERT(cam < mTableCams && "ERROR: too high camera index!");
    ZORVEK_ASSERT(link < mTableLinks && "ERROR: too high link number!");
    std::copy(camT.begin(), camT.end(), camTAt(cam, link));
  }

  // Depth of the link origin in the camera frame: camT value 14, T(2, 3).
  double getCamTDepth(size_t cam, size_t link) const { return getCamT(cam, link)[14]; }

  CamJacRows<double> getJacScreen(size_t cam, size_t link) {
    ZORVEK_ASSERT(!mForceCreateCamT && "ERROR: camera data must be first created!");
    ZORVEK_ASSERT(cam < mTableCams && "ERROR: too high camera index!");
    ZORVEK_ASSERT(link < mTableLinks && "ERROR: too high link number!");
    return CamJacRows<double>(jacScreenAt(cam, link), mTableDof);
  }

  bool getJacScreenRefreshFlag(size_t cam) const {
    ZORVEK_ASSERT(mHasCamTables && cam < mTableCams && "ERROR: too high camera index!");
    return refreshFlagsAt()[cam] != 0.0;
  }

  void setJacScreenRefreshFlag(bool flag, size_t cam) {
    ZORVEK_ASSERT(mHasCamTables && cam < mTableCams && "ERROR: too high camera index!");
    refreshFlagsAt()[cam] = flag ? 1.0 : 0.0;
  }

  // out = d worldT(link) / d increment component uDof, at the current increment.
  void getJacT(math::Transform& out, size_t uDof, int link) {
    ZORVEK_ASSERT(link >= 0 && static_cast<uint32_t>(link) < mNLink && "ERROR: too high link number!");
    ZORVEK_ASSERT(uDof < mIncDim && "ERROR: too high parameter index!");
    if (mJacTRefresh) refreshJacT();
    mJacT[link][uDof].copyTo(out);
  }

  // out = world-from-link transform of the current pose.
  void getWorldT(math::Transform& out, int link) {
    ZORVEK_ASSERT(link >= 0 && static_cast<uint32_t>(link) < mNLink && "ERROR: too high link number!");
    if (mUpdateFlag == WORLD_STALE) refreshWorldT();
    mWorldT[link].copyTo(out);
  }

  // ---- parameters ----

  // Sets the pose parameters (dimension() values, else core::Exception); the increment
  // becomes zero (the new data is the new base point). Values that are not finite, or outside
  // the class's bounds (see the class), throw core::Exception and leave the pose unchanged.
  virtual void setData(const math::Vector& data);

  // out (resized to dof()) = the increment relative to the base point.
  void getIncrement(math::Vector& out);
  // Sets the increment (dof() values, else core::Exception): data = base (+) inc. Values that
  // are not finite, or outside the class's bounds, throw core::Exception and leave the pose
  // unchanged.
  void setIncrement(const math::Vector& inc);
  // base = data, increment = 0; the pose does not move.
  void foldIncrement();
  // foldIncrement(), setIncrement(inc), foldIncrement() in one call: the pose moves by the
  // increment inc (dof() values, not inside this pose) from where it is, and its increment is
  // zero afterwards. For dynamic models that move many poses in turn, with increments they
  // compute themselves: inc is not checked.
  void moveBy(const double* inc);

  // out (resized to dof()) = the increment d with other (+) d = this, both taken as their
  // current poses (data). flag 0 (a prior) and 1 (a measured increment) give the same d for
  // every class here; other flags, or other of another class or size, throw
  // core::Exception.
  virtual void difference(const Pose& other, math::Vector& out, int flag) const;

  // Link ids held as doubles (the link-id vectors of initFromPoints). An id that is not a finite
  // integer names no link and is refused before anything casts it (isIntegerId); an integer id
  // is a link of a pose with links links when it lies in [0, links) (isLinkIndex), else the
  // points are on another link.
  static bool isIntegerId(double id) { return std::isfinite(id) && id == std::floor(id); }
  static bool isLinkIndex(double id, uint32_t links) {
    return isIntegerId(id) && id >= 0.0 && id < static_cast<double>(links);
  }

  // Closed-form pose for one camera from N model points obj (3 x N; column j in the coordinates
  // of link linkIds[j], or of link 0 when linkIds is null) and their image points img (2 x N,
  // pixels), with the camera's 3 x 3 intrinsics K3. camFromWorld is that camera's pose
  // (camera-from-world, null = identity); image-plane classes do not use it. Sets the pose
  // (increment zero) and returns 0, or returns -1 and leaves the pose unchanged when the points
  // do not determine it (too few, degenerate, on another link) or the class has no closed form
  // (the default). Mismatched sizes, and link ids that are not finite integers (isIntegerId),
  // throw core::Exception.
  virtual int initFromPoints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                             const math::Vector* linkIds, const math::Transform* camFromWorld = nullptr);
  // As initFromPoints, with image lines as further constraints: imgLines (3 x M) holds the
  // lines (a, b, c), a x + b y + c = 0 in pixels, and objLines (3 x 2M) two model points per
  // line (on link lineLinks[i], or 0 when null) whose images lie on it. Returns -1 when the
  // class has no closed form with lines (the default). Mismatched sizes throw core::Exception.
  virtual int initFromPointsAndLines(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& objLines,
                                     const math::Matrix& imgLines, const math::Matrix& K3,
                                     const math::Vector* pointLinks, const math::Vector* lineLinks);

  // Brings the data vector and the world transforms up to date (derivatives stay lazy) and
  // sets the update-increment flag to INC_CURRENT. Called by Warp::warpUpdate.
  virtual void preWarpUpdate();
  // Recomputes the world transforms from the data.
  virtual void refreshWorldT();
  // Recomputes the data vector from the world transforms when it is stale.
  virtual void refreshData();
  // Recomputes the derivative transforms.
  virtual void refreshJacT();
  // Everything up to date after a change: data, world transforms, derivatives.
  virtual void refresh();

  // One parameter of an image-plane pose (pixels relative to the principal point, scale
  // exponents of 1.01, angle in degrees); folds the increment first. Classes without that
  // parameter throw core::Exception.
  virtual void setX(double x);
  virtual void setY(double y);
  virtual void setScaleExpX(double e);
  virtual void setScaleExpY(double e);
  virtual void setAngle(double angle);

protected:
  // initialData: dimension() values; the increment starts at zero.
  Pose(uint32_t type, uint32_t dimension, uint32_t dof, uint32_t links, const math::Vector& initialData);
  Pose(const Pose& other);
  Pose& operator=(const Pose& other);

  // Class hooks. out = base (+) inc (dimension() values; dof() for inc); default: out = base + inc.
  virtual void composeParams(const double* base, const double* inc, double* out) const;
  // inc with from (+) inc = to; default: to - from.
  virtual void differenceParams(const math::Vector& to, const math::Vector& from, math::Vector& inc) const;
  // mWorldT[link] from mData.
  virtual void computeWorldT() = 0;
  // mJacT[link][j] = d worldT(link) / d inc_j at mInc (base point mBase).
  virtual void computeJacT() = 0;
  // out = parameters of the pose that mWorldT describes; only classes that can make their data
  // stale (set a world transform directly) override it. Default: core::Exception.
  virtual void paramsFromWorldT(math::Vector& out) const;

  // After a change of data or increment: world transforms and derivatives stale.
  void markChanged();
  void ensureData() {
    if (mUpdateFlag == DATA_STALE) refreshData();
  }
  // out = the current data vector without changing this pose (computed when stale).
  void currentData(math::Vector& out) const;
  // Sets parameter i of the data (folding the increment first); op names the public setter in
  // the core::Exception that a value that is not finite throws, the pose then unchanged.
  void setParameter(unsigned i, double value, const char* op);
  // Throws core::Exception "Pose::op(): ..." naming the value when the n values (data or
  // increment) cannot be taken by this class: each must be finite (the default); a class with
  // further bounds adds them.
  virtual void checkValues(const double* values, unsigned n, const char* op) const;
  // core::Exception "who::op(): value i (v) is not finite" for the first of the n values that is
  // not finite.
  static void requireFinite(const double* values, unsigned n, const char* who, const char* op);

  // Places in mStore (see the layout below).
  double* camKAt(size_t cam) { return mStore.data() + mCamKOffset + cam * kCamKSize; }
  double* camTAt(size_t cam, size_t link) {
    return mStore.data() + mCamTOffset + (cam * mTableLinks + link) * kCamTSize;
  }
  const double* camTAt(size_t cam, size_t link) const { return const_cast<Pose*>(this)->camTAt(cam, link); }
  double* jacScreenAt(size_t cam, size_t link) {
    return mStore.data() + mJacScreenOffset + (cam * mTableLinks + link) * CamJacRows<double>::kRows * mTableDof;
  }
  double* refreshFlagsAt() { return mStore.data() + mFlagsOffset; }
  const double* refreshFlagsAt() const { return const_cast<Pose*>(this)->refreshFlagsAt(); }

  // For the classes' assignWithoutTransforms: the Pose part of other without its derived
  // transforms, when this pose is exactly a T (a subclass may compute them its own way) and the
  // conditions of assignWithoutTransforms hold; false, with nothing done, otherwise.
  template <class T>
  bool assignPoseWithoutTransforms(const T& other, std::size_t cams) {
    return typeid(*this) == typeid(T) && assignPartWithoutTransforms(other, cams);
  }
  // The same for a class whose only data is the Pose part: assign(other) when it does not apply.
  template <class T>
  bool assignWithoutTransformsAs(const Pose& other, std::size_t cams) {
    static_assert(sizeof(T) == sizeof(Pose), "a class with data of its own copies it in its own override");
    const T& o = sameClass<T>(other);
    if (assignPoseWithoutTransforms(o, cams)) return true;
    static_cast<T&>(*this) = o;
    return false;
  }

  template <class T>
  static const T& sameClass(const Pose& other) {
    if (typeid(other) == typeid(T)) return static_cast<const T&>(other);  // the common case, without a cast search
    const T* p = dynamic_cast<const T*>(&other);
    if (p == nullptr) throwClassMismatch();
    return *p;
  }
  [[noreturn]] static void throwClassMismatch();

  // For an owner that keeps the pose in its own allocation (State). The size of this object, 0
  // when the most derived class does not say it; and a copy of this pose made at place (bytes
  // long), or null when it does not fit there or the class does not say its size. Each class
  // answers both through sizeOfClass<T> and copyAt<T>.
  virtual std::size_t objectSize() const { return 0; }
  virtual Pose* cloneAt(void* /*place*/, std::size_t /*bytes*/) const { return nullptr; }
  template <class T>
  std::size_t sizeOfClass() const {
    return typeid(*this) == typeid(T) ? sizeof(T) : 0;
  }
  template <class T>
  Pose* copyAt(void* place, std::size_t bytes) const {
    const bool aligned = reinterpret_cast<std::uintptr_t>(place) % alignof(T) == 0;
    if (typeid(*this) != typeid(T) || bytes < sizeof(T) || !aligned) return nullptr;
    return ::new (place) T(static_cast<const T&>(*this));
  }
  // Checks the shapes of initFromPoints' arguments (core::Exception) and returns N.
  static unsigned checkPointPairs(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                                  const math::Vector* linkIds);
  // The same for the line pairs of initFromPointsAndLines; returns M.
  static unsigned checkLinePairs(const math::Matrix& objLines, const math::Matrix& imgLines,
                                 const math::Vector* lineLinks);
  // True when every point is on link 0; a link id that is not a finite integer throws
  // core::Exception.
  static bool allOnLinkZero(const math::Vector* linkIds);

  // Tables for cams cameras at the current links() and dof(), all values 0, every screen
  // Jacobian marked for a refresh; replaces earlier tables. Used by Warp.
  void createCamTables(size_t cams);

  // The members a step over many poses reads come first, in the order of how often: what
  // reading the data needs (the update flag and the data view, whose length is dimension())
  // shares the first cache line of a State's clone with the state; the sizes, flags and table
  // shape that an assignment compares and copies fill the next 32 bytes (the next line of the
  // clone); the other views follow.
  uint32_t mUpdateFlag;
  ParamView mData;  // current parameters = mBase (+) mInc; the store starts with them
  uint32_t mDim;
  uint32_t mIncDim;
  uint32_t mNLink;
  int mUpdateIncFlag;
  bool mJacTRefresh;
  // Per-camera tables, written by Warp; their values are in mStore.
  bool mForceCreateCamT;
  bool mHasCamTables;
  // Table shape: cameras, links and dof when the tables were created.
  uint32_t mTableCams;
  uint32_t mTableLinks;
  uint32_t mTableDof;

  // Further views into mStore.
  ParamView mBase;         // base point
  ParamView mInc;          // increment
  TransformsView mWorldT;  // [link]

private:
  // The store, in this order: data (dimension()), base (dimension()), increment (dof()), one
  // screen-Jacobian refresh flag per camera (1 or 0), the intrinsics of every camera (12 each),
  // world transforms (16 per link), the camera transform of every camera and table link (16
  // each, camera after camera), the derivative transforms (16 per link and dof), and per camera
  // and table link the screen Jacobian (12 rows of mTableDof values). A step reads the front (up
  // to the camera transforms); a copy takes everything up to the derivative transforms, a copy
  // without transforms everything up to the world transforms.
  PoseStore mStore;
  uint32_t mFlagsOffset = 0;
  uint32_t mCamTOffset = 0;
  uint32_t mCamKOffset = 0;
  uint32_t mJacTOffset = 0;
  uint32_t mJacScreenOffset = 0;

protected:
  JacTView mJacT;  // [link][dof], always mNLink x mIncDim

private:
  // Sizes the store for the current dimensions and tables (new values 0) and points the views
  // into it.
  void layOut();
  // Offsets of the parts of the store for the current dimensions and tables.
  void placeParts();
  // Points the views into mStore.
  void bindViews();
  // End of the part that assignment always copies: parameters, refresh flags, intrinsics, world
  // transforms and camera transforms.
  size_t alwaysCopiedEnd() const { return mJacTOffset; }
  // End of the parameters, refresh flags and intrinsics: where the world transforms start.
  size_t derivedStart() const { return mCamKOffset + size_t(mTableCams) * kCamKSize; }
  bool sameLayout(const Pose& other) const;
  // See assignPoseWithoutTransforms.
  bool assignPartWithoutTransforms(const Pose& other, std::size_t cams);
  // The derived transforms of other (same layout), as assignment copies them.
  void copyDerived(const Pose& other);
  // Store length for the current dimensions with tables for cams cameras of links links and dof
  // degrees of freedom.
  size_t storeLength(size_t cams, size_t links, size_t dof) const;
  // Store length once the camera tables exist: the present one, or with tables for one camera.
  size_t storeLengthWithTables() const {
    return mHasCamTables ? mStore.size() : storeLength(1, mNLink, mIncDim);
  }
  // Lends the store space for cap values (see PoseStore::lend) and points the views anew.
  void lendStore(double* space, size_t cap) {
    mStore.lend(space, cap);
    bindViews();
  }
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
