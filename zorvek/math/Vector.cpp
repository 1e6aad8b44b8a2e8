/*
 * Converts between column vectors, matrices and std::vector, and computes sums and statistics over
 * the contiguous elements. The dimension checks of the fixed-size vectors are here too, sharing
 * one throwing helper.
 */
#include "zorvek/math/Vector.h"

#include "zorvek/math/Vector2.h"
#include "zorvek/math/Vector3.h"
#include "zorvek/math/Vector4.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zorvek {
namespace math {

namespace {

void dimensionError(const char* cls, unsigned got) {
  throw std::invalid_argument(std::string(cls) + ": a vector of dimension " + std::to_string(got) +
                              " does not fit");
}

}  // namespace

Vector::Vector(const std::vector<double>& values) : Matrix(static_cast<unsigned>(values.size()), 1) {
  // An empty std::vector may return a null data(), which memcpy must not get even for zero bytes.
  if (!values.empty()) std::memcpy(mData, values.data(), sizeof(double) * values.size());
}

Vector::Vector(const Matrix& m) : Matrix(m) {
  if (m.cols() != 1 && m.rows() != 1) {
    throw std::invalid_argument("Vector: a " + std::to_string(m.rows()) + " x " + std::to_string(m.cols()) +
                                " matrix is no vector");
  }
  const unsigned n = m.size();
  // A row and a column lie in memory alike, so relabelling the copy is enough: 1 x 5 becomes 5 x 1
  // with no element moved. A 0 x 0 matrix has already thrown above.
  mRows = n;
  mCols = n ? 1 : 0;
}

Vector Vector::operator+(const Vector& b) const {
  Vector out;
  Matrix::add(*this, b, out);
  return out;
}

Vector Vector::operator-(const Vector& b) const {
  Vector out;
  Matrix::sub(*this, b, out);
  return out;
}

Vector Vector::operator*(double s) const {
  Vector out(*this);
  out *= s;
  return out;
}

double Vector::sum() const {
  double s = 0.0;
  for (unsigned i = 0, n = size(); i < n; ++i) s += mData[i];
  return s;
}

double Vector::mean() const {
  const unsigned n = size();
  return n ? sum() / n : 0.0;
}

// Makes two passes, one inside mean() and one over the squared deviations. For {1, 3}, mu = 2, s =
// 1 + 1 = 2 and the result is sqrt(2 / 2) = 1.
double Vector::calcStdDeviation() const {
  const unsigned n = size();
  if (n == 0) return 0.0;
  const double mu = mean();
  double s = 0.0;
  for (unsigned i = 0; i < n; ++i) s += (mData[i] - mu) * (mData[i] - mu);
  return std::sqrt(s / n);
}

std::vector<double> Vector::toStdVector() const { return std::vector<double>(mData, mData + size()); }

void Vector::fromStdVector(const std::vector<double>& values) {
  // Sizes the storage before the copy writes to it; empty input gives the shape 0 x 0.
  allocate(static_cast<unsigned>(values.size()), values.empty() ? 0 : 1);
  if (!values.empty()) std::memcpy(mData, values.data(), sizeof(double) * values.size());
}

void Vector2::checkDim(const Matrix& m) {
  if (m.size() != 2 || (m.cols() != 1 && m.rows() != 1)) dimensionError("Vector2", m.size());
}

void Vector3::checkDim(const Matrix& m) {
  if (m.size() != 3 || (m.cols() != 1 && m.rows() != 1)) dimensionError("Vector3", m.size());
}

// The shape test matters here: a 2 x 2 matrix also has four elements but is rejected, while 4 x 1
// and 1 x 4 pass.
void Vector4::checkDim(const Matrix& m) {
  if (m.size() != 4 || (m.cols() != 1 && m.rows() != 1)) dimensionError("Vector4", m.size());
}

}  // namespace math
}  // namespace zorvek
