#ifndef ZORVEK_CORE_CVDATA_POSE_CAMTABLEVIEW_H
#define ZORVEK_CORE_CVDATA_POSE_CAMTABLEVIEW_H

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// A run of values inside a pose's per-camera table storage (one intrinsics row, one camera
// transform, one screen-Jacobian row): indexable like the std::vector it stands for, and
// convertible to one (a copy). T is double for a writable view, const double for a read-only
// one. Valid until the pose's tables are created again or the pose is destroyed.
template <class T>
class CamValues {
public:
  CamValues(T* first, std::size_t n) : mFirst(first), mSize(n) {}
  // A writable view reads as a read-only one.
  template <class U, class = typename std::enable_if<std::is_same<const U, T>::value>::type>
  CamValues(const CamValues<U>& other) : mFirst(other.data()), mSize(other.size()) {}

  std::size_t size() const { return mSize; }
  bool empty() const { return mSize == 0; }
  T* data() const { return mFirst; }
  T* begin() const { return mFirst; }
  T* end() const { return mFirst + mSize; }
  T& operator[](std::size_t i) const { return mFirst[i]; }

  operator std::vector<double>() const { return std::vector<double>(begin(), end()); }

private:
  T* mFirst;
  std::size_t mSize;
};

template <class A, class B>
bool operator==(const CamValues<A>& a, const CamValues<B>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
template <class A>
bool operator==(const CamValues<A>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
template <class A>
bool operator==(const std::vector<double>& a, const CamValues<A>& b) {
  return b == a;
}

// The 12 rows of one camera's and link's screen Jacobian, each dof() values, stored row after
// row: m[row][j]. Convertible to the std::vector of rows it stands for (a copy).
template <class T>
class CamJacRows {
public:
  static constexpr std::size_t kRows = 12;

  CamJacRows(T* first, std::size_t dof) : mFirst(first), mDof(dof) {}

  std::size_t size() const { return kRows; }
  std::size_t dof() const { return mDof; }
  CamValues<T> operator[](std::size_t row) const { return CamValues<T>(mFirst + row * mDof, mDof); }

  operator std::vector<std::vector<double>>() const {
    std::vector<std::vector<double>> rows;
    rows.reserve(kRows);
    for (std::size_t r = 0; r < kRows; ++r) rows.push_back((*this)[r]);
    return rows;
  }

private:
  T* mFirst;
  std::size_t mDof;
};

template <class A>
bool operator==(const CamJacRows<A>& a, const std::vector<std::vector<double>>& b) {
  if (b.size() != a.size()) return false;
  for (std::size_t r = 0; r < a.size(); ++r)
    if (!(a[r] == b[r])) return false;
  return true;
}
template <class A>
bool operator==(const std::vector<std::vector<double>>& a, const CamJacRows<A>& b) {
  return b == a;
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
