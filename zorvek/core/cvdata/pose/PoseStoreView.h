#ifndef ZORVEK_CORE_CVDATA_POSE_POSESTOREVIEW_H
#define ZORVEK_CORE_CVDATA_POSE_POSESTOREVIEW_H

#include "zorvek/math/Transform.h"

#include <algorithm>
#include <cstddef>

namespace zorvek {
namespace core {
namespace cvdata {

// Views into the one contiguous store of a pose (parameters, world transforms, their
// derivatives and the camera tables). A view holds a pointer into the store: the pose points
// its views anew whenever the store is laid out again, so views are members of the pose only
// and are never kept elsewhere. Constness is shallow, as for a pointer. Assigning one view to
// another is not allowed (it would read as a copy of values and only move a pointer): views
// are pointed with bind, values copied with copyFrom / copyTo.

// A run of parameter values (data vector, base point or increment).
class ParamView {
public:
  ParamView() : mFirst(nullptr), mSize(0) {}
  ParamView(double* first, unsigned n) : mFirst(first), mSize(n) {}
  ParamView(const ParamView&) = default;
  ParamView& operator=(const ParamView&) = delete;
  void bind(double* first, unsigned n) {
    mFirst = first;
    mSize = n;
  }

  unsigned dimension() const { return mSize; }
  double* data() const { return mFirst; }
  double& operator[](unsigned i) const { return mFirst[i]; }
  void setZero() const { std::fill(mFirst, mFirst + mSize, 0.0); }
  // The values of src, which holds dimension() values.
  void copyFrom(const double* src) const { std::copy(src, src + mSize, mFirst); }
  // dst (dimension() values) takes these values.
  void copyTo(double* dst) const { std::copy(mFirst, mFirst + mSize, dst); }

private:
  double* mFirst;
  unsigned mSize;
};

// A 4 x 4 transform stored row-major, T(r, c) at 4r + c: the layout of math::Transform.
class TransformView {
public:
  static constexpr std::size_t kSize = 16;
  // The 4 x 4 identity, row-major.
  static constexpr double kIdentity[kSize] = {1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0,
                                              0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0};

  explicit TransformView(double* first) : mFirst(first) {}
  TransformView(const TransformView&) = default;
  TransformView& operator=(const TransformView&) = delete;

  double* data() const { return mFirst; }
  double& operator()(unsigned r, unsigned c) const { return mFirst[4 * r + c]; }
  void setZero() const { std::fill(mFirst, mFirst + kSize, 0.0); }
  void setIdentity() const { std::copy(kIdentity, kIdentity + kSize, mFirst); }
  // Takes the values of t (4 x 4).
  const TransformView& operator=(const math::Transform& t) const {
    std::copy(t.data(), t.data() + kSize, mFirst);
    return *this;
  }
  // out (a 4 x 4 transform) takes these values.
  void copyTo(math::Transform& out) const { std::copy(mFirst, mFirst + kSize, out.data()); }

private:
  double* mFirst;
};

// n transforms one after the other (the links' world transforms, or one link's derivatives).
class TransformsView {
public:
  TransformsView() : mFirst(nullptr), mSize(0) {}
  TransformsView(double* first, std::size_t n) : mFirst(first), mSize(n) {}
  TransformsView(const TransformsView&) = default;
  TransformsView& operator=(const TransformsView&) = delete;
  void bind(double* first, std::size_t n) {
    mFirst = first;
    mSize = n;
  }

  std::size_t size() const { return mSize; }
  // The first transform's values; the others follow, 16 values each.
  double* data() const { return mFirst; }
  TransformView operator[](std::size_t i) const { return TransformView(mFirst + i * TransformView::kSize); }
  void setZero() const { std::fill(mFirst, mFirst + mSize * TransformView::kSize, 0.0); }

private:
  double* mFirst;
  std::size_t mSize;
};

// The derivative transforms of every link: m[link][j], links x dof transforms stored link after
// link.
class JacTView {
public:
  JacTView() : mFirst(nullptr), mLinks(0), mDof(0) {}
  JacTView(double* first, std::size_t links, std::size_t dof) : mFirst(first), mLinks(links), mDof(dof) {}
  JacTView(const JacTView&) = default;
  JacTView& operator=(const JacTView&) = delete;
  void bind(double* first, std::size_t links, std::size_t dof) {
    mFirst = first;
    mLinks = links;
    mDof = dof;
  }

  std::size_t size() const { return mLinks; }
  TransformsView operator[](std::size_t link) const {
    return TransformsView(mFirst + link * mDof * TransformView::kSize, mDof);
  }
  void setZero() const { std::fill(mFirst, mFirst + mLinks * mDof * TransformView::kSize, 0.0); }

private:
  double* mFirst;
  std::size_t mLinks;
  std::size_t mDof;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
