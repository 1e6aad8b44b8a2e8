#ifndef ZORVEK_CORE_CVDATA_FEATURES_HARRISKEYPOINTS_H
#define ZORVEK_CORE_CVDATA_FEATURES_HARRISKEYPOINTS_H

#include "zorvek/core/util/Assert.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector2.h"
#include "zorvek/math/Vector4.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// A set of keypoints of one image: `capacity` records allocated once, each owning (through the
// set) a side x side patch matrix; the first getDimension() records are valid.
class HarrisKeypoints {
public:
  // One keypoint. The patch belongs to the keypoint set that allocated the record; a record
  // made on its own has no patch (null).
  class HarrisInfo {
  public:
    HarrisInfo() : linkId(0), targetId(-1), patch(nullptr), matchIdx(-1) {}
    // Copies every field, the patch pointer included (the copy shares the patch).
    HarrisInfo(const HarrisInfo&) = default;

    // Copies everything except predPos; the patch values are copied into this record's own
    // patch matrix, which stays the same object (nothing is copied when either patch is null).
    HarrisInfo& operator=(const HarrisInfo& other) {
      if (this == &other) return *this;
      matchIdx = other.matchIdx;
      if (patch && other.patch) *patch = *other.patch;
      point3D = other.point3D;
      normal = other.normal;
      pos = other.pos;
      linkId = other.linkId;
      targetId = other.targetId;
      posJacobian.resize(other.posJacobian.size());
      for (size_t i = 0; i < other.posJacobian.size(); ++i) posJacobian[i] = other.posJacobian[i];
      return *this;
    }

    int linkId;
    int targetId;
    math::Vector4 point3D;
    math::Vector4 normal;
    math::Vector2 pos;
    math::Vector2 predPos;
    std::vector<math::Vector2> posJacobian;
    math::SquareMatrix* patch;
    int matchIdx;
  };

  // Image size in pixels, patch side in pixels and number of records. Throws
  // zorvek::core::Exception unless patchSide > 0 and capacity >= 0.
  HarrisKeypoints(int width, int height, int patchSide, int capacity);
  // Same capacity and patch side with own patches; copies every record (predPos included) and
  // both counts.
  HarrisKeypoints(const HarrisKeypoints& other);
  HarrisKeypoints& operator=(const HarrisKeypoints& other);
  virtual ~HarrisKeypoints();

  // A new equal set; the caller owns it.
  virtual HarrisKeypoints* clone() const { return new HarrisKeypoints(*this); }

  // The i-th record (0 <= i < capacity; throws zorvek::core::Exception otherwise).
  HarrisInfo* getKeypoint(int i);

  void setDimension(size_t dim) {
    ZORVEK_ASSERT(dim <= featureList.size() &&
           "Attempt to set the current feature set dimension higher than the allocated space!");
    mDimension = static_cast<uint32_t>(dim);
  }
  void setMatches(int n) { mMatches = n; }
  virtual unsigned getDimension() const { return mDimension; }
  virtual int getMatches() const { return mMatches; }

  int capacity() const { return static_cast<int>(featureList.size()); }
  int patchSide() const { return mPatchSide; }
  int width() const { return mWidth; }
  int height() const { return mHeight; }

protected:
  std::vector<HarrisInfo*> featureList;
  uint32_t mDimension;
  int32_t mMatches;

private:
  void allocate(int capacity);
  void release();

  int mWidth;
  int mHeight;
  int mPatchSide;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
