#ifndef ZORVEK_CORE_CVDATA_POSE_POSESTORE_H
#define ZORVEK_CORE_CVDATA_POSE_POSESTORE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace zorvek {
namespace core {
namespace cvdata {

// The values of one pose in one run of doubles. They live in space lent by the owner of the pose
// (a State lends room inside its own allocation, so that a particle is one block) when they fit
// there, and on the heap otherwise. A copy or an assignment copies values, never the space:
// a copy made by the copy constructor holds its values on the heap. At most 2^32 - 1 values
// (std::length_error beyond). Not thread-safe.
class PoseStore {
public:
  PoseStore() = default;
  PoseStore(const PoseStore& other) : PoseStore() {
    place(other.mSize);
    std::copy(other.mFirst, other.mFirst + other.mSize, mFirst);
  }
  // Takes other's values (and size); the space of this store stays in use where they fit.
  PoseStore& operator=(const PoseStore& other) {
    if (this == &other) return *this;
    place(other.mSize);
    std::copy(other.mFirst, other.mFirst + other.mSize, mFirst);
    return *this;
  }
  ~PoseStore() { freeHeap(); }

  double* data() { return mFirst; }
  const double* data() const { return mFirst; }
  std::size_t size() const { return mSize; }
  // True while the values are in the lent space (or there are none).
  bool inLentSpace() const { return !onHeap(); }

  // n values: the first min(n, size()) keep theirs, the others are 0.
  void resize(std::size_t n) {
    const uint32_t count = checked(n);
    const uint32_t keep = std::min(count, mSize);
    if (count <= mLentCapacity) {
      if (onHeap()) std::copy(mFirst, mFirst + keep, mLent);
      freeHeap();
    } else if (!onHeap() || count > mHeapCapacity) {
      double* fresh = new double[count];
      std::copy(mFirst, mFirst + keep, fresh);
      freeHeap();
      mFirst = fresh;
      mHeapCapacity = count;
    }
    std::fill(mFirst + keep, mFirst + count, 0.0);
    mSize = count;
  }

  // Lends space for cap values, which must stay valid as long as this store (or until the
  // next lend); the values move there when they fit.
  void lend(double* space, std::size_t cap) {
    const uint32_t capacity = checked(cap);
    if (mSize <= capacity) {
      if (mFirst != space) std::copy(mFirst, mFirst + mSize, space);
      freeHeap();
      mFirst = space;
    } else if (!onHeap()) {
      double* fresh = new double[mSize];
      std::copy(mFirst, mFirst + mSize, fresh);
      mFirst = fresh;
      mHeapCapacity = mSize;
    }
    mLent = space;
    mLentCapacity = capacity;
  }

private:
  bool onHeap() const { return mFirst != mLent; }
  static uint32_t checked(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("PoseStore: " + std::to_string(n) + " values");
    return static_cast<uint32_t>(n);
  }
  // Room for n values (contents unset): the lent space when they fit there, else the heap.
  void place(uint32_t n) {
    if (n <= mLentCapacity) {
      freeHeap();
    } else if (!onHeap() || n > mHeapCapacity) {
      double* fresh = new double[n];
      freeHeap();
      mFirst = fresh;
      mHeapCapacity = n;
    }
    mSize = n;
  }
  // The values go back to the lent space (their contents are not moved).
  void freeHeap() {
    if (onHeap()) delete[] mFirst;
    mFirst = mLent;
    mHeapCapacity = 0;
  }

  double* mFirst = nullptr;  // the heap block, or mLent
  double* mLent = nullptr;
  uint32_t mSize = 0;
  uint32_t mHeapCapacity = 0;
  uint32_t mLentCapacity = 0;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
