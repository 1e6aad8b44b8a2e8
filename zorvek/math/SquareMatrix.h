#ifndef ZORVEK_MATH_SQUAREMATRIX_H
#define ZORVEK_MATH_SQUAREMATRIX_H

#include "zorvek/math/Matrix.h"
#include "zorvek/math/Vector.h"

namespace zorvek {
namespace math {

// n x n matrix.
class SquareMatrix : public Matrix {
public:
  SquareMatrix() : Matrix() {}
  explicit SquareMatrix(unsigned n) : Matrix(n, n) {}
  SquareMatrix(unsigned n, double value) : Matrix(n, n, value) {}
  SquareMatrix(const SquareMatrix&) = default;
  SquareMatrix(SquareMatrix&&) noexcept = default;
  // From a square matrix; throws std::invalid_argument otherwise.
  explicit SquareMatrix(const Matrix& m);
  SquareMatrix& operator=(const SquareMatrix& m) { Matrix::operator=(m); return *this; }
  SquareMatrix& operator=(SquareMatrix&& m) noexcept { Matrix::operator=(std::move(m)); return *this; }
  SquareMatrix& operator=(const Matrix& m);  // throws std::invalid_argument unless m is square

  unsigned dimension() const { return mRows; }
  void resize(unsigned n) { Matrix::resize(n, n); }

  // out = inverse of this. method 0: LU with partial pivoting; 1: SVD; 2: Cholesky (symmetric
  // positive definite). Returns false, leaving out unchanged, when the matrix is empty, not
  // finite or singular (a pivot, or for 1 the smallest singular value, at most n * DBL_EPSILON
  // times the largest element / singular value), or for 2 not symmetric positive definite.
  // out may alias this. Throws std::invalid_argument for another method.
  bool invert(SquareMatrix& out, int method = 0) const;
  double determinant() const;
  double trace() const;

  // True when the matrix is finite, symmetric (to 1e-9 times the largest element) and its
  // smallest eigenvalue is above 1e-9 times the largest (definite) or not below -1e-9 times it
  // (semi-definite): the matrices that can be covariances. False for an empty matrix.
  bool isCovariance(bool definite) const;

  // The diagonal as an n-vector (a copy), written from one, or increased by one; throw
  // std::invalid_argument unless v has n elements.
  void getDiagonal(Vector& out) const;
  void setDiagonal(const Vector& v);
  void addToDiagonal(const Vector& v);
  // n x 1 OpenCV view of the diagonal that shares this matrix's storage (row step n + 1
  // elements); empty for a 0 x 0 matrix.
  cv::Mat diagonalView() { return mRows ? mat().diag() : cv::Mat(); }
};

}  // namespace math
}  // namespace zorvek

#endif
