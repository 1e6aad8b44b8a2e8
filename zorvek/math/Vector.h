#ifndef ZORVEK_MATH_VECTOR_H
#define ZORVEK_MATH_VECTOR_H

#include "zorvek/math/Matrix.h"

#include <vector>

namespace zorvek {
namespace math {

// Column vector (n x 1 matrix).
class Vector : public Matrix {
public:
  Vector() : Matrix() {}
  explicit Vector(unsigned n) : Matrix(n, 1) {}
  Vector(unsigned n, double value) : Matrix(n, 1, value) {}
  explicit Vector(const std::vector<double>& values);
  Vector(const Vector&) = default;
  Vector(Vector&&) noexcept = default;
  // From an n x 1 or 1 x n matrix; throws std::invalid_argument otherwise.
  explicit Vector(const Matrix& m);
  Vector& operator=(const Vector& v) { Matrix::operator=(v); return *this; }
  Vector& operator=(Vector&& v) noexcept { Matrix::operator=(std::move(v)); return *this; }

  unsigned dimension() const { return mRows; }
  void resize(unsigned n) { Matrix::resize(n, 1); }

  // Element i; no bound check.
  double& operator[](unsigned i) const { return mData[i]; }

  Vector operator+(const Vector& b) const;
  Vector operator-(const Vector& b) const;
  Vector operator*(double s) const;
  Vector& operator+=(const Vector& b) { Matrix::operator+=(b); return *this; }
  Vector& operator-=(const Vector& b) { Matrix::operator-=(b); return *this; }
  Vector& operator*=(double s) { Matrix::operator*=(s); return *this; }

  double dot(const Vector& b) const { return sumOfProducts(b); }
  double sum() const;
  double mean() const;
  // Population standard deviation (divides by n) of the elements; 0 for an empty vector.
  double calcStdDeviation() const;

  std::vector<double> toStdVector() const;
  void fromStdVector(const std::vector<double>& values);
};

}  // namespace math
}  // namespace zorvek

#endif
