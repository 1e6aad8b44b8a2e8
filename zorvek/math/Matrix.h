#ifndef ZORVEK_MATH_MATRIX_H
#define ZORVEK_MATH_MATRIX_H

#include <opencv2/core/core_c.h>
#include <opencv2/core/mat.hpp>

#include <iosfwd>

namespace zorvek {
namespace math {

class Vector;

// Dense row-major matrix of doubles. Up to 16 elements live inside the object (no heap), so
// 2-, 3- and 4-vectors and 4x4 transforms never allocate. cvMat() and mat() are views of the
// same memory for the OpenCV C and C++ interfaces; they stay valid until the matrix is resized,
// assigned from a matrix of another size, or destroyed.
// Binary operations throw std::invalid_argument when the sizes do not fit.
class Matrix {
public:
  Matrix();                               // 0 x 0
  Matrix(unsigned rows, unsigned cols);   // zero-filled
  Matrix(unsigned rows, unsigned cols, double value);
  Matrix(const Matrix& other);
  Matrix(Matrix&& other) noexcept;
  Matrix& operator=(const Matrix& other); // takes size and values of other
  Matrix& operator=(Matrix&& other) noexcept;
  virtual ~Matrix();

  unsigned rows() const { return mRows; }
  unsigned cols() const { return mCols; }
  unsigned size() const { return mRows * mCols; }

  double& operator()(unsigned r, unsigned c) { return mData[r * mCols + c]; }
  double operator()(unsigned r, unsigned c) const { return mData[r * mCols + c]; }
  double* data() { return mData; }
  const double* data() const { return mData; }

  // OpenCV views of the same memory (CV_64FC1). A 0 x 0 matrix has no view (null / empty).
  CvMat* cvMat();
  const CvMat* cvMat() const;
  cv::Mat mat();
  cv::Mat mat() const;

  // New size; every element becomes 0.
  void resize(unsigned rows, unsigned cols);
  void setAll(double value);
  void setZero() { setAll(0.0); }
  void setIdentity();  // ones on the diagonal, zeros elsewhere (any shape)

  // out = op(a) * op(b), op = transpose when the flag is set. out may alias a or b (the product
  // then goes through a temporary).
  static void mult(const Matrix& a, const Matrix& b, Matrix& out, bool transA = false, bool transB = false);
  static void add(const Matrix& a, const Matrix& b, Matrix& out);
  static void sub(const Matrix& a, const Matrix& b, Matrix& out);

  Matrix operator*(const Matrix& b) const;
  Matrix operator+(const Matrix& b) const;
  Matrix operator-(const Matrix& b) const;
  Matrix operator*(double s) const;
  Matrix& operator+=(const Matrix& b);
  Matrix& operator-=(const Matrix& b);
  Matrix& operator*=(double s);
  void scale(double s) { *this *= s; }

  void transpose(Matrix& out) const;  // out may not alias this
  Matrix transposed() const;

  void getCol(unsigned c, Vector& out) const;
  void setCol(unsigned c, const Vector& v);
  void getRow(unsigned r, Vector& out) const;
  void setRow(unsigned r, const Vector& v);
  // out = the rows x cols block whose top-left element is (r0, c0).
  void getBlock(unsigned r0, unsigned c0, unsigned rows, unsigned cols, Matrix& out) const;
  void setBlock(unsigned r0, unsigned c0, const Matrix& block);
  void getTopLeft(unsigned rows, unsigned cols, Matrix& out) const { getBlock(0, 0, rows, cols, out); }

  double normL2() const;                          // Frobenius norm (L2 norm for vectors)
  double sumOfProducts(const Matrix& b) const;    // sum of element-wise products (same shape)

  // out(i, j) = this(i, j) ^ exponent (std::pow); out may alias this.
  void elementPow(double exponent, Matrix& out) const;

  // A = U diag(W) V^T, W descending; U is rows x k, V cols x k, k = min(rows, cols).
  // Throws std::invalid_argument for an empty matrix.
  void svd(Matrix& U, Vector& W, Matrix& V) const;
  // The same with W as the k x k diagonal matrix of the singular values.
  void svd(Matrix& U, Matrix& W, Matrix& V) const;

  bool sameShape(const Matrix& b) const { return mRows == b.mRows && mCols == b.mCols; }

protected:
  static constexpr unsigned kLocal = 16;
  void allocate(unsigned rows, unsigned cols);  // new size, contents undefined

  double* mData;
  unsigned mRows;
  unsigned mCols;
  unsigned mCapacity;
  double mLocal[kLocal];
  mutable CvMat mCvMat;
};

Matrix operator*(double s, const Matrix& m);
std::ostream& operator<<(std::ostream& os, const Matrix& m);

}  // namespace math
}  // namespace zorvek

#endif
