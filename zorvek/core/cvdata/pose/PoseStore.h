#ifndef ZORVEK_CORE_CVDATA_POSE_POSESTORE_H
#define ZORVEK_CORE_CVDATA_POSE_POSESTORE_H

#include <algorithm>
#include <cstddef>

namespace zorvek {
namespace core {
namespace cvdata {

// The values of one pose in one run of doubles. They live in space lent by the owner of the pose
// (a State lends room inside its own allocation, so that a particle is one block) when they fit
// there, and on the heap otherwise. A copy or an assignment copies values, never the space:
// a copy made by the copy constructor holds its values on the heap. Not thread-safe.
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
  bool inLentSpace() const { return mHeap == nullptr; }

  // n values: the first min(n, size()) keep theirs, the others are 0.
  void resize(std::size_t n) {
    const std::size_t keep = std::min(n, mSize);
    if (n <= mLentCapacity) {
      if (mHeap != nullptr) std::copy(mFirst, mFirst + keep, mLent);
      freeHeap();
      mFirst = mLent;
    } else if (mHeap == nullptr || n > mHeapCapacity) {
      double* fresh = new double[n];
      std::copy(mFirst, mFirst + keep, fresh);
      freeHeap();
      mHeap = mFirst = fresh;
      mHeapCapacity = n;
    }
    std::fill(mFirst + keep, mFirst + n, 0.0);
    mSize = n;
  }

  // Lends space for cap values, which must stay valid as long as this store (or until the
  // next lend); the values move there when they fit.
  void lend(double* space, std::size_t cap) {
    if (mSize <= cap) {
      if (mFirst != space) std::copy(mFirst, mFirst + mSize, space);
      freeHeap();
      mFirst = space;
    } else if (mHeap == nullptr) {
      double* fresh = new double[mSize];
      std::copy(mFirst, mFirst + mSize, fresh);
      mHeap = mFirst = fresh;
      mHeapCapacity = mSize;
    }
    mLent = space;
    mLentCapacity = cap;
  }

private:
  // Room for n values (contents unset): the lent space when they fit there, else the heap.
  void place(std::size_t n) {
    if (n <= mLentCapacity) {
      freeHeap();
      mFirst = mLent;
    } else if (mHeap == nullptr || n > mHeapCapacity) {
      double* fresh = new double[n];
      freeHeap();
      mHeap = mFirst = fresh;
      mHeapCapacity = n;
    }
    mSize = n;
  }
  void freeHeap() {
    delete[] mHeap;
    mHeap = nullptr;
    mHeapCapacity = 0;
  }

  double* mFirst = nullptr;  // mHeap or mLent
  std::size_t mSize = 0;
  double* mHeap = nullptr;
  std::size_t mHeapCapacity = 0;
  double* mLent = nullptr;
  std::size_t mLentCapacity = 0;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
