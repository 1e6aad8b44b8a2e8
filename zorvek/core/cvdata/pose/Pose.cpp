/*
 * Keeps a pose's parameters and the transforms derived from them in one block of doubles, and
 * recomputes either side when a flag marks it as behind. Setters check their input, write data,
 * base point and increment, then call markChanged; the refresh methods later run the subclass
 * hooks that fill the world and derivative transforms. bindViews divides the block into its parts,
 * so it has to run after a change of store or shape and before a view is used. Copies move whole
 * ranges between poses of equal layout; otherwise the store is taken whole and bound again.
 */
#include "zorvek/core/cvdata/pose/Pose.h"

#include "zorvek/core/util/Exception.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <sstream>
#include <string>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

// what names the vector v must fill, with its article ("a pose", "an increment").
void requireSize(const math::Vector& v, uint32_t n, const char* op, const char* what) {
  if (v.dimension() != n) {
    throw Exception(std::string("Pose::") + op + "(): " + std::to_string(v.dimension()) + " values for " + what +
                    " of " + std::to_string(n));
  }
}

}  // namespace

Pose::Pose(uint32_t type, uint32_t dimension, uint32_t dof, uint32_t links, const math::Vector& initialData)
    : CvData(type),
      mUpdateFlag(WORLD_STALE),
      mDim(dimension),
      mIncDim(dof),
      mNLink(links),
      mUpdateIncFlag(INC_CHANGED),
      mJacTRefresh(true),
      mForceCreateCamT(true),
      mHasCamTables(false),
      mTableCams(0),
      mTableLinks(0),
      mTableDof(0) {
  // Both checks come before the store is sized. requireFinite is called directly because the
  // virtual checkValues, called from this constructor, would not reach a subclass's override.
  requireSize(initialData, dimension, "Pose", "a pose");
  requireFinite(initialData.data(), dimension, "Pose", "Pose");
  // The views have no storage until layOut binds them, so the copies must follow it. mInc needs no
  // write, as new store values are 0.
  layOut();
  mData.copyFrom(initialData.data());
  mBase.copyFrom(initialData.data());
  // Every transform starts as the identity.
  for (uint32_t link = 0; link < links; ++link) {
    // Interim values: computeWorldT and computeJacT are pure virtual and cannot run from here, so
    // WORLD_STALE and mJacTRefresh make the first getWorldT and getJacT compute the real ones.
    mWorldT[link].setIdentity();
    for (uint32_t j = 0; j < dof; ++j) mJacT[link][j].setIdentity();
  }
}

Pose::Pose(const Pose& other)
    : CvData(other),
      mUpdateFlag(other.mUpdateFlag),
      mDim(other.mDim),
      mIncDim(other.mIncDim),
      mNLink(other.mNLink),
      mUpdateIncFlag(other.mUpdateIncFlag),
      mJacTRefresh(other.mJacTRefresh),
      mForceCreateCamT(other.mForceCreateCamT),
      mHasCamTables(other.mHasCamTables),
      mTableCams(other.mTableCams),
      mTableLinks(other.mTableLinks),
      mTableDof(other.mTableDof),
      mStore(other.mStore) {
  // The copied store has its own address and the offsets still hold their initial 0, so both are
  // worked out here from the shape members set above.
  bindViews();
}

// Equal sizes and table shape give equal offsets, so ranges can be copied between the two stores
// without binding the views again. mForceCreateCamT does not affect the layout and may differ.
bool Pose::sameLayout(const Pose& other) const {
  // The store's length and parts follow from these (storeLength), so they are not compared.
  const bool same = mDim == other.mDim && mIncDim == other.mIncDim && mNLink == other.mNLink &&
                    mHasCamTables == other.mHasCamTables && mTableCams == other.mTableCams &&
                    mTableLinks == other.mTableLinks && mTableDof == other.mTableDof;
  assert(!same || mStore.size() == other.mStore.size());
  return same;
}

Pose& Pose::operator=(const Pose& other) {
  if (this == &other) return *this;
  // Compared before any member changes, because the shape members it reads are overwritten below.
  const bool same = sameLayout(other);
  // Another layout takes other's store whole, first: when that throws, this pose is unchanged.
  if (!same) mStore = other.mStore;
  CvData::operator=(other);
  mForceCreateCamT = other.mForceCreateCamT;
  mHasCamTables = other.mHasCamTables;
  mTableCams = other.mTableCams;
  mTableLinks = other.mTableLinks;
  mTableDof = other.mTableDof;
  mDim = other.mDim;
  mIncDim = other.mIncDim;
  mNLink = other.mNLink;
  mUpdateFlag = other.mUpdateFlag;
  mUpdateIncFlag = other.mUpdateIncFlag;
  mJacTRefresh = other.mJacTRefresh;
  if (!same) {
    // Has to wait until the shape members are copied, since the offsets are computed from them.
    bindViews();
    return *this;
  }
  // In place: parameters, refresh flags and intrinsics in one copy, then the derived transforms.
  // other's store is reached through its data view and laid out as this one.
  const double* src = other.mData.data();
  std::copy(src, src + derivedStart(), mStore.data());
  copyDerived(other);
  return *this;
}

void Pose::copyDerived(const Pose& other) {
  // World and camera transforms in one copy; derivative transforms and screen Jacobians only
  // where they are current (those marked for a refresh are recomputed, every entry, before they
  // are read).
  const double* src = other.mData.data();
  double* dst = mStore.data();
  std::copy(src + derivedStart(), src + alwaysCopiedEnd(), dst + derivedStart());
  if (!other.mJacTRefresh) std::copy(src + mJacTOffset, src + mJacScreenOffset, dst + mJacTOffset);
  const size_t jacScreenSize = mTableLinks * CamJacRows<double>::kRows * mTableDof;
  for (size_t cam = 0; cam < mTableCams; ++cam) {
    // A skipped camera keeps this pose's old screen Jacobian, so this pose's own flag must be set
    // as well. operator= has copied the flags by now, and assignTransforms relies on
    // assignWithoutTransforms having done so.
    if (src[mFlagsOffset + cam] != 0.0) continue;
    const size_t first = mJacScreenOffset + cam * jacScreenSize;
    std::copy(src + first, src + first + jacScreenSize, dst + first);
  }
}

bool Pose::assignWithoutTransforms(const Pose& other, std::size_t) {
  // The fallback is a full assignment; false tells the caller that the derived transforms came
  // along and assignTransforms is not needed.
  assign(other);
  return false;
}

bool Pose::assignPartWithoutTransforms(const Pose& other, std::size_t cams) {
  // Tables for exactly the cameras and links that warpUpdate rewrites, and data that the move
  // can read without the world transforms (stale data would be refreshed from them).
  if (this == &other || !sameLayout(other) || !other.mHasCamTables || other.mForceCreateCamT ||
      other.mTableCams != cams || other.mTableLinks != other.mNLink || other.mUpdateFlag == DATA_STALE) {
    // Nothing has been written at this point, so the caller can still make a full assignment, as
    // assignWithoutTransformsAs does.
    return false;
  }
  CvData::operator=(other);
  mForceCreateCamT = false;
  mUpdateFlag = other.mUpdateFlag;
  mUpdateIncFlag = other.mUpdateIncFlag;
  mJacTRefresh = other.mJacTRefresh;
  const double* src = other.mData.data();
  // Stops where the world transforms start. The flags now describe other's transforms, not the old
  // ones still held here: with UP_TO_DATE, getWorldT would hand out the old transform without a
  // refresh.
  std::copy(src, src + derivedStart(), mStore.data());
  return true;
}

void Pose::assignTransforms(const Pose& other) { copyDerived(other); }

Pose::~Pose() {}

void Pose::layOut() {
  mStore.resize(storeLength(mTableCams, mTableLinks, mTableDof));
  bindViews();
}

// With 6 parameters, dof 6, 1 link and 1 camera this gives 18 + 16 + 29 + 96 + 72 = 231 values;
// without tables, 18 + 16 + 96 = 130. A part added here also needs its place in bindViews.
size_t Pose::storeLength(size_t cams, size_t links, size_t dof) const {
  const size_t params = 2 * size_t(mDim) + mIncDim;
  const size_t worldT = kCamTSize * mNLink;
  const size_t tables = cams + cams * links * kCamTSize + cams * kCamKSize;
  const size_t jacT = kCamTSize * mNLink * mIncDim;
  const size_t jacScreen = cams * links * CamJacRows<double>::kRows * dof;
  return params + worldT + tables + jacT + jacScreen;
}

void Pose::bindViews() {
  // The parts in the order of the store (see mStore); every offset is below the store's length,
  // which PoseStore keeps under 2^32.
  const size_t flags = 2 * size_t(mDim) + mIncDim;
  // With 6 parameters, dof 6, 1 link and 1 camera the flags start at 18, intrinsics at 19, world
  // transforms at 31, camera transforms at 47, derivative transforms at 63 and screen Jacobians at
  // 159.
  const size_t camK = flags + mTableCams;
  const size_t world = camK + size_t(mTableCams) * kCamKSize;
  const size_t camT = world + kCamTSize * mNLink;
  const size_t jacT = camT + size_t(mTableCams) * mTableLinks * kCamTSize;
  mFlagsOffset = static_cast<uint32_t>(flags);
  mCamTOffset = static_cast<uint32_t>(camT);
  mCamKOffset = static_cast<uint32_t>(camK);
  mJacTOffset = static_cast<uint32_t>(jacT);
  mJacScreenOffset = static_cast<uint32_t>(jacT + kCamTSize * mNLink * mIncDim);
  double* store = mStore.data();
  mData.bind(store, mDim);
  mBase.bind(store + mDim, mDim);
  mInc.bind(store + 2 * size_t(mDim), mIncDim);
  mWorldT.bind(store + world, mNLink);
  mJacT.bind(store + jacT, mNLink, mIncDim);
}

void Pose::createCamTables(size_t cams) {
  // Parameters, world transforms and derivative transforms stay; the tables are new, all 0.
  const size_t params = 2 * size_t(mDim) + mIncDim;
  const size_t world = kCamTSize * mNLink;
  const size_t derivatives = kCamTSize * mNLink * mIncDim;
  // Tables lie in front of the transforms, so these move when cameras are added: with 6
  // parameters, dof 6 and 1 link, the first camera shifts the world transform from 18 to 31 and
  // the derivatives from 34 to 63. They are therefore saved outside the store before it is
  // resized.
  std::vector<double> kept(params + world + derivatives);
  std::copy(mData.data(), mData.data() + params, kept.begin());
  std::copy(mWorldT.data(), mWorldT.data() + world, kept.begin() + params);
  const double* jacT = mStore.data() + mJacTOffset;
  std::copy(jacT, jacT + derivatives, kept.begin() + params + world);

  const size_t length = storeLength(cams, mNLink, mIncDim);
  mStore.resize(length);  // a throw leaves this pose unchanged
  mHasCamTables = true;
  mTableCams = static_cast<uint32_t>(cams);
  mTableLinks = mNLink;
  mTableDof = mIncDim;
  // From here on mWorldT and mJacTOffset mean the new places, which the copies back depend on; the
  // reads above needed the old ones.
  bindViews();
  double* store = mStore.data();
  std::fill(store, store + length, 0.0);
  std::copy(kept.begin(), kept.begin() + params, store);
  std::copy(kept.begin() + params, kept.begin() + params + world, mWorldT.data());
  std::copy(kept.begin() + params + world, kept.end(), store + mJacTOffset);
  // The zeroed screen Jacobians are not results, so each camera is marked for recomputation.
  // mForceCreateCamT is not touched here; getCamK, getCamT and getJacScreen assert that it is
  // cleared.
  std::fill(refreshFlagsAt(), refreshFlagsAt() + cams, 1.0);
}

void Pose::throwClassMismatch() {
  throw Exception("Pose::assign(): the other pose is of another class");
}

// Callers first bring the data up to date or overwrite all of it. Replacing DATA_STALE by
// WORLD_STALE would otherwise drop a pose held only in the world transforms.
void Pose::markChanged() {
  mUpdateFlag = WORLD_STALE;
  mJacTRefresh = true;
  mUpdateIncFlag = INC_CHANGED;
}

void Pose::setData(const math::Vector& data) {
  requireSize(data, mDim, "setData", "a pose");
  // Checked before the first write, so a throw leaves the pose as it was. Stale data needs no
  // refresh here, because data, base point and increment are all replaced.
  checkValues(data.data(), mDim, "setData");
  mData.copyFrom(data.data());
  mBase.copyFrom(data.data());
  mInc.setZero();
  markChanged();
}

void Pose::getIncrement(math::Vector& out) {
  if (out.rows() != mIncDim || out.cols() != 1) out.resize(mIncDim);
  mInc.copyTo(out.data());
}

void Pose::setIncrement(const math::Vector& inc) {
  requireSize(inc, mIncDim, "setIncrement", "an increment");
  checkValues(inc.data(), mIncDim, "setIncrement");
  // Refreshing stale data also replaces the base point, so it must happen before the increment is
  // composed with it.
  ensureData();
  // Finite values can still compose to infinite ones (1e308 + 1e308).
  math::Vector moved(mDim);
  // Composed from the base point, not the current data, so repeated calls replace the increment
  // rather than add up: with base 2, increments 3 and then 4 give data 5 and then 6. The result
  // goes to a temporary so that it can be checked before the pose changes.
  composeParams(mBase.data(), inc.data(), moved.data());
  checkValues(moved.data(), mDim, "setIncrement");
  mInc.copyFrom(inc.data());
  mData.copyFrom(moved.data());
  markChanged();
}

void Pose::foldIncrement() {
  // With base 2, increment 3 and data 5, folding leaves base 5, increment 0 and data 5.
  // mUpdateFlag is not marked, as the world transforms still describe the same pose.
  ensureData();
  mBase.copyFrom(mData.data());
  mInc.setZero();
  // The pose stays where it is; only the derivatives (taken at the increment) change.
  mJacTRefresh = true;
  mUpdateIncFlag = INC_CHANGED;
}

void Pose::moveBy(const double* inc) {
  ensureData();
  // The moved pose is composed straight into the base point (what the first fold would have put
  // there is the data), then becomes the data; element loops, as the runs are a few values.
  double* data = mData.data();
  double* base = mBase.data();
  double* increment = mInc.data();
  // Starts from the data, so the old base point is no longer needed and can take the result: with
  // base 2, increment 3 and data 5, moving by 1 gives 6 for base and data. The data is overwritten
  // only after the composition has read it.
  composeParams(data, inc, base);
  const unsigned both = std::min(mDim, mIncDim);
  for (unsigned i = 0; i < both; ++i) {
    data[i] = base[i];
    increment[i] = 0.0;
  }
  for (unsigned i = both; i < mDim; ++i) data[i] = base[i];
  for (unsigned i = both; i < mIncDim; ++i) increment[i] = 0.0;
  markChanged();
}

void Pose::currentData(math::Vector& out) const {
  // Works from the world transforms without storing the result, so the pose stays DATA_STALE and
  // difference can remain const.
  if (mUpdateFlag == DATA_STALE) {
    paramsFromWorldT(out);
  } else {
    if (out.rows() != mDim || out.cols() != 1) out.resize(mDim);
    mData.copyTo(out.data());
  }
}

void Pose::difference(const Pose& other, math::Vector& out, int flag) const {
  if (flag != 0 && flag != 1) {
    throw Exception("Pose::difference(): flag " + std::to_string(flag) + ", not 0 (prior) or 1 (measurement)");
  }
  if (other.type() != type() || other.mDim != mDim || other.mIncDim != mIncDim || other.mNLink != mNLink) {
    throw Exception("Pose::difference(): the other pose is of another class or size");
  }
  // Both poses are compared by their current data, so how each splits it into base point and
  // increment has no effect.
  math::Vector to, from;
  currentData(to);
  other.currentData(from);
  out.resize(mIncDim);
  differenceParams(to, from, out);
}

void Pose::preWarpUpdate() {
  ensureData();
  // The derivative transforms are not computed here; getJacT does that on demand.
  if (mUpdateFlag == WORLD_STALE) refreshWorldT();
  mUpdateIncFlag = INC_CURRENT;
}

void Pose::refreshWorldT() {
  ensureData();
  computeWorldT();
  // Set after the hook returns, so a throw from computeWorldT leaves the earlier flag in place.
  mUpdateFlag = UP_TO_DATE;
}

void Pose::refreshData() {
  if (mUpdateFlag != DATA_STALE) return;
  // The hook fills a temporary, so if it throws, data, base point and increment are untouched.
  math::Vector params(mDim);
  paramsFromWorldT(params);
  mData.copyFrom(params.data());
  mBase.copyFrom(params.data());
  mInc.setZero();
  // The world transforms were the source, so both sides now agree and nothing has to be recomputed
  // from the parameters.
  mUpdateFlag = UP_TO_DATE;
}

void Pose::refreshJacT() {
  // A refresh of stale data resets the base point and increment at which the derivatives are
  // taken, so it comes first.
  ensureData();
  computeJacT();
  mJacTRefresh = false;
}

void Pose::refresh() {
  ensureData();
  refreshWorldT();
  refreshJacT();
  mUpdateIncFlag = INC_CURRENT;
}

void Pose::composeParams(const double* base, const double* inc, double* out) const {
  // Reads inc up to dimension(), so a class with fewer degrees of freedom than parameters must
  // override it.
  for (unsigned i = 0; i < mDim; ++i) out[i] = base[i] + inc[i];
}

// Inverse of the default composeParams: from 5 to 7 the increment is 2, and 5 + 2 is 7 again. A
// class that overrides one has to keep the other consistent, or difference no longer matches
// setIncrement.
void Pose::differenceParams(const math::Vector& to, const math::Vector& from, math::Vector& inc) const {
  inc.resize(mIncDim);
  for (unsigned i = 0; i < mIncDim; ++i) inc[i] = to[i] - from[i];
}

void Pose::paramsFromWorldT(math::Vector&) const {
  throw Exception("Pose::paramsFromWorldT(): this pose class has no parameters from a world transform");
}

void Pose::setParameter(unsigned i, double value, const char* op) {
  requireFinite(&value, 1, "Pose", op);
  // Folding first keeps the other parameters where they are: with base (1, 2), increment (3, 4)
  // and data (4, 6), setting parameter 0 to 9 gives (9, 6) for data and base.
  foldIncrement();
  mData[i] = value;
  mBase[i] = value;
  markChanged();
}

void Pose::checkValues(const double* values, unsigned n, const char* op) const {
  requireFinite(values, n, "Pose", op);
}

void Pose::requireFinite(const double* values, unsigned n, const char* who, const char* op) {
  for (unsigned i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) {
      std::ostringstream msg;
      msg << who << "::" << op << "(): value " << i << " (" << values[i] << ") is not finite";
      throw Exception(msg.str());
    }
  }
}

int Pose::initFromPoints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                         const math::Vector* linkIds, const math::Transform*) {
  // The arguments are checked even though there is no closed form, so mismatched shapes throw here
  // as well instead of returning -1.
  checkPointPairs(obj, img, K3, linkIds);
  return -1;
}

int Pose::initFromPointsAndLines(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& objLines,
                                 const math::Matrix& imgLines, const math::Matrix& K3, const math::Vector* pointLinks,
                                 const math::Vector* lineLinks) {
  checkPointPairs(obj, img, K3, pointLinks);
  checkLinePairs(objLines, imgLines, lineLinks);
  return -1;
}

unsigned Pose::checkLinePairs(const math::Matrix& objLines, const math::Matrix& imgLines,
                              const math::Vector* lineLinks) {
  // Each image line needs two model points but one link id: 5 lines go with 10 columns of objLines
  // and 5 ids. M may be 0.
  const unsigned m = imgLines.cols();
  if (imgLines.rows() != 3 || objLines.rows() != 3 || objLines.cols() != 2 * m ||
      (lineLinks != nullptr && lineLinks->dimension() != m)) {
    throw Exception("Pose::initFromPointsAndLines(): objLines " + std::to_string(objLines.rows()) + " x " +
                    std::to_string(objLines.cols()) + " and imgLines " + std::to_string(imgLines.rows()) + " x " +
                    std::to_string(m) + ", not 3 x 2M and 3 x M with M link ids");
  }
  return m;
}

unsigned Pose::checkPointPairs(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                               const math::Vector* linkIds) {
  // Checks shapes only; N may be 0, so a solver has to test for itself whether there are enough
  // points.
  const unsigned n = obj.cols();
  if (obj.rows() != 3 || img.rows() != 2 || img.cols() != n || K3.rows() != 3 || K3.cols() != 3 ||
      (linkIds != nullptr && linkIds->dimension() != n)) {
    throw Exception("Pose::initFromPoints(): obj " + std::to_string(obj.rows()) + " x " + std::to_string(n) +
                    ", img " + std::to_string(img.rows()) + " x " + std::to_string(img.cols()) + " and K3 " +
                    std::to_string(K3.rows()) + " x " + std::to_string(K3.cols()) +
                    ", not 3 x N, 2 x N and 3 x 3 with N link ids");
  }
  return n;
}

bool Pose::allOnLinkZero(const math::Vector* linkIds) {
  if (linkIds == nullptr) return true;
  // The loop does not stop at the first other link, so every id is validated: ids (1, 0) return
  // false, while (1, 0.5) throws. An empty list returns true, as null does.
  bool allZero = true;
  for (unsigned j = 0; j < linkIds->dimension(); ++j) {
    const double id = (*linkIds)[j];
    if (!isIntegerId(id)) {
      std::ostringstream msg;
      msg << "Pose::initFromPoints(): link id " << id << " of column " << j << " is not a finite integer";
      throw Exception(msg.str());
    }
    allZero = allZero && id == 0.0;
  }
  return allZero;
}

// These setters throw by default, so a class overrides just the ones whose parameter it has.
void Pose::setX(double) { throw Exception("Pose::setX(): this pose class has no x parameter"); }
void Pose::setY(double) { throw Exception("Pose::setY(): this pose class has no y parameter"); }
void Pose::setScaleExpX(double) { throw Exception("Pose::setScaleExpX(): this pose class has no x scale parameter"); }
void Pose::setScaleExpY(double) { throw Exception("Pose::setScaleExpY(): this pose class has no y scale parameter"); }
void Pose::setAngle(double) { throw Exception("Pose::setAngle(): this pose class has no angle parameter"); }

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
