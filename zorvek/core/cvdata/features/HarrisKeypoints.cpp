/*
 * Manages the memory of a keypoint set: a list of separately allocated records, each with its own
 * patch matrix. Both constructors fill the list through allocate(), and release() frees it for the
 * destructor and after a failed allocation. The capacity is fixed at construction and changes only
 * by assignment.
 */
#include "zorvek/core/cvdata/features/HarrisKeypoints.h"

#include "zorvek/core/util/Exception.h"

#include <string>
#include <utility>

namespace zorvek {
namespace core {
namespace cvdata {

HarrisKeypoints::HarrisKeypoints(int width, int height, int patchSide, int capacity)
    : mDimension(0), mMatches(0), mWidth(width), mHeight(height), mPatchSide(patchSide) {
  if (patchSide <= 0 || capacity < 0) {
    throw Exception("HarrisKeypoints::HarrisKeypoints(): bad patch side " + std::to_string(patchSide) +
                    " or capacity " + std::to_string(capacity));
  }
  allocate(capacity);
}

HarrisKeypoints::HarrisKeypoints(const HarrisKeypoints& other)
    : mDimension(other.mDimension),
      mMatches(other.mMatches),
      mWidth(other.mWidth),
      mHeight(other.mHeight),
      mPatchSide(other.mPatchSide) {
  allocate(other.capacity());
  // Record assignment copies patch values into the matrices just allocated, so the sets share
  // none; it skips predPos, which is therefore copied separately.
  for (size_t i = 0; i < featureList.size(); ++i) {
    *featureList[i] = *other.featureList[i];
    featureList[i]->predPos = other.featureList[i]->predPos;
  }
}

HarrisKeypoints& HarrisKeypoints::operator=(const HarrisKeypoints& other) {
  if (this == &other) return *this;
  // The old records go to the copy in the swap and die with it, so pointers obtained earlier from
  // getKeypoint() become invalid.
  HarrisKeypoints copy(other);
  std::swap(featureList, copy.featureList);
  mDimension = copy.mDimension;
  mMatches = copy.mMatches;
  mWidth = copy.mWidth;
  mHeight = copy.mHeight;
  mPatchSide = copy.mPatchSide;
  return *this;
}

HarrisKeypoints::~HarrisKeypoints() { release(); }

void HarrisKeypoints::allocate(int capacity) {
  // With the space reserved, push_back cannot throw and lose the new record.
  featureList.reserve(static_cast<size_t>(capacity));
  try {
    for (int i = 0; i < capacity; ++i) {
      HarrisInfo* info = new HarrisInfo();
      featureList.push_back(info);
      info->patch = new math::SquareMatrix(static_cast<unsigned>(mPatchSide));
    }
  } catch (...) {
    // A record whose matrix could not be allocated still has a null patch, which delete accepts.
    release();
    throw;
  }
}

void HarrisKeypoints::release() {
  for (HarrisInfo* info : featureList) {
    delete info->patch;
    delete info;
  }
  featureList.clear();
}

HarrisKeypoints::HarrisInfo* HarrisKeypoints::getKeypoint(int i) {
  // The bound is the capacity, not mDimension, so records can be filled before setDimension()
  // declares them valid.
  if (i < 0 || static_cast<size_t>(i) >= featureList.size()) {
    throw Exception("HarrisKeypoints::getKeypoint(): index " + std::to_string(i) + " outside the capacity " +
                    std::to_string(featureList.size()));
  }
  return featureList[static_cast<size_t>(i)];
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
