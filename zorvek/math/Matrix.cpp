/*
 * Implements dense matrix storage and arithmetic on one row-major buffer, which is either the
 * array inside the object or a heap block. Every change of size goes through allocate(), which
 * reuses the current buffer when it is large enough and leaves the contents undefined, so callers
 * fill the elements afterwards. Operations that cannot work in place build a temporary and move it
 * into the output. Products run through one kernel that sees transposition only as a choice of
 * strides, and the singular value decomposition is handed to OpenCV through a view of the same
 * memory.
 */
#include "zorvek/math/Matrix.h"

#include "zorvek/math/Vector.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvek {
namespace math {

namespace {

std::string shapeText(const Matrix& m) {
  std::ostringstream os;
  os << m.rows() << " x " << m.cols();
  return os.str();
}

[[noreturn]] void shapeError(const char* op, const Matrix& a, const Matrix& b) {
  throw std::invalid_argument(std::string("Matrix::") + op + ": sizes do not fit (" + shapeText(a) + " and " +
                              shapeText(b) + ")");
}

// W consecutive entries of one output row: oi[0..W) = sum_p ai[p * sAp] * B[p * ldb + 0..W).
// The fixed width keeps the accumulators in (vector) registers.
template <unsigned W>
inline void rowBlock(const double* __restrict ai, size_t sAp, const double* __restrict B, size_t ldb,
                     double* __restrict oi, unsigned k) {
  // Starting from zero makes a product with inner size 0 a zero matrix.
  double acc[W] = {};
  for (unsigned p = 0; p < k; ++p) {
    const double aip = ai[p * sAp];
    const double* __restrict bp = B + p * ldb;
    for (unsigned w = 0; w < W; ++w) acc[w] += aip * bp[w];
  }
  for (unsigned w = 0; w < W; ++w) oi[w] = acc[w];
}

// o (m x n, row-major) = op(a) op(b) with op(a)(i, p) = A[i * sAi + p * sAp] and
// op(b)(p, j) = B[p * sBp + j * sBj]. Built for the baseline and for AVX2 (chosen at load time).
__attribute__((target_clones("avx2", "default"))) void multKernel(const double* __restrict A,
                                                                    const double* __restrict B,
                                                                    double* __restrict o, unsigned m, unsigned k,
                                                                    unsigned n, size_t sAi, size_t sAp, size_t sBp,
                                                                    size_t sBj) {
  for (unsigned i = 0; i < m; ++i) {
    const double* ai = A + i * sAi;
    double* oi = o + static_cast<size_t>(i) * n;
    unsigned j = 0;
    // The widths 8, 4 and 2 are used in turn and the last loop takes a single leftover column: n =
    // 15 is split into 8 + 4 + 2 + 1.
    if (sBj == 1) {
      // Rows of op(b) are contiguous.
      for (; j + 8 <= n; j += 8) rowBlock<8>(ai, sAp, B + j, sBp, oi + j, k);
      for (; j + 4 <= n; j += 4) rowBlock<4>(ai, sAp, B + j, sBp, oi + j, k);
      for (; j + 2 <= n; j += 2) rowBlock<2>(ai, sAp, B + j, sBp, oi + j, k);
    } else {
      // Columns of op(b) are contiguous: dot products.
      for (; j + 4 <= n; j += 4) {
        // Four output columns share one pass over the row of op(a). Here sBp is 1, since this
        // branch is reached only for a transposed b, so b0[p] needs no stride.
        double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0;
        const double* b0 = B + j * sBj;
        const double* b1 = b0 + sBj;
        const double* b2 = b1 + sBj;
        const double* b3 = b2 + sBj;
        for (unsigned p = 0; p < k; ++p) {
          const double aip = ai[p * sAp];
          c0 += aip * b0[p];
          c1 += aip * b1[p];
          c2 += aip * b2[p];
          c3 += aip * b3[p];
        }
        oi[j] = c0;
        oi[j + 1] = c1;
        oi[j + 2] = c2;
        oi[j + 3] = c3;
      }
    }
    // Columns left over by either branch, with both strides of op(b) applied.
    for (; j < n; ++j) {
      double c = 0.0;
      const double* bj = B + j * sBj;
      for (unsigned p = 0; p < k; ++p) c += ai[p * sAp] * bj[p * sBp];
      oi[j] = c;
    }
  }
}

}  // namespace

// The other constructors delegate here first, so mData and mCapacity are valid before allocate()
// reads them. The inline array itself is left unset.
Matrix::Matrix() : mData(mLocal), mRows(0), mCols(0), mCapacity(kLocal) {}

Matrix::Matrix(unsigned rows, unsigned cols) : Matrix() {
  allocate(rows, cols);
  setAll(0.0);
}

Matrix::Matrix(unsigned rows, unsigned cols, double value) : Matrix() {
  allocate(rows, cols);
  setAll(value);
}

Matrix::Matrix(const Matrix& other) : Matrix() {
  allocate(other.mRows, other.mCols);
  std::memcpy(mData, other.mData, sizeof(double) * size());
}

// A heap block changes owner, while inline elements have to be copied because they are part of the
// other object. The source ends up as a usable 0 x 0 matrix on its inline array, so its destructor
// cannot free the block that was taken.
Matrix::Matrix(Matrix&& other) noexcept : Matrix() {
  if (other.mData != other.mLocal) {
    mData = other.mData;
    mCapacity = other.mCapacity;
    other.mData = other.mLocal;
    other.mCapacity = kLocal;
  } else {
    std::memcpy(mLocal, other.mLocal, sizeof(double) * other.size());
  }
  mRows = other.mRows;
  mCols = other.mCols;
  other.mRows = 0;
  other.mCols = 0;
}

Matrix& Matrix::operator=(const Matrix& other) {
  // Nothing to do for self-assignment; memcpy also may not be given overlapping ranges.
  if (this == &other) return *this;
  allocate(other.mRows, other.mCols);
  std::memcpy(mData, other.mData, sizeof(double) * size());
  return *this;
}

Matrix& Matrix::operator=(Matrix&& other) noexcept {
  // Without this test a heap matrix moved to itself would delete its own block and then adopt it.
  if (this == &other) return *this;
  if (other.mData != other.mLocal) {
    if (mData != mLocal) delete[] mData;
    mData = other.mData;
    mCapacity = other.mCapacity;
    other.mData = other.mLocal;
    other.mCapacity = kLocal;
    mRows = other.mRows;
    mCols = other.mCols;
  } else {
    // The source fits the inline buffer, so so does this one or a larger heap buffer: no throw.
    mRows = other.mRows;
    // mCapacity is never below kLocal, so the current buffer can hold the elements; a heap block
    // owned here is kept for reuse.
    mCols = other.mCols;
    std::memcpy(mData, other.mLocal, sizeof(double) * other.size());
  }
  other.mRows = 0;
  other.mCols = 0;
  return *this;
}

Matrix::~Matrix() {
  if (mData != mLocal) delete[] mData;
}

// The buffer only grows: a matrix that shrinks keeps its capacity, and pointers into it then stay
// valid although the shape has changed.
void Matrix::allocate(unsigned rows, unsigned cols) {
  // The product is formed in 64 bits because 65536 x 65536 would wrap to 0 in 32 bits and pass as
  // an empty matrix.
  const unsigned long long n = static_cast<unsigned long long>(rows) * cols;
  if (n > 0xffffffffull) throw std::invalid_argument("Matrix: size " + std::to_string(rows) + " x " +
                                                     std::to_string(cols) + " is too large");
  if (n > mCapacity) {
    // The new block is obtained before the old one is released, so a failed allocation leaves the
    // matrix unchanged.
    double* fresh = new double[n];
    if (mData != mLocal) delete[] mData;
    mData = fresh;
    mCapacity = static_cast<unsigned>(n);
  }
  mRows = rows;
  mCols = cols;
}

// The header is a member that is filled again on each call, so it follows the current buffer and
// shape. All pointers returned for one matrix refer to that same header.
CvMat* Matrix::cvMat() {
  if (size() == 0) return nullptr;
  cvInitMatHeader(&mCvMat, static_cast<int>(mRows), static_cast<int>(mCols), CV_64FC1, mData);
  return &mCvMat;
}

// The header is rewritten even for a const matrix, which is why mCvMat is mutable.
const CvMat* Matrix::cvMat() const { return const_cast<Matrix*>(this)->cvMat(); }

// A cv::Mat built on foreign memory neither copies nor frees it, so the matrix must outlive the
// view.
cv::Mat Matrix::mat() {
  if (size() == 0) return cv::Mat();
  return cv::Mat(static_cast<int>(mRows), static_cast<int>(mCols), CV_64FC1, mData);
}

// The view of a const matrix is writable all the same; the caller must not write through it.
cv::Mat Matrix::mat() const { return const_cast<Matrix*>(this)->mat(); }

void Matrix::resize(unsigned rows, unsigned cols) {
  allocate(rows, cols);
  setAll(0.0);
}

void Matrix::setAll(double value) { std::fill(mData, mData + size(), value); }

void Matrix::setIdentity() {
  setAll(0.0);
  const unsigned n = std::min(mRows, mCols);
  // Diagonal elements lie mCols + 1 apart: in a 2 x 3 matrix they are elements 0 and 4.
  for (unsigned i = 0; i < n; ++i) mData[i * mCols + i] = 1.0;
}

void Matrix::mult(const Matrix& a, const Matrix& b, Matrix& out, bool transA, bool transB) {
  const unsigned m = transA ? a.mCols : a.mRows;
  const unsigned k = transA ? a.mRows : a.mCols;
  const unsigned kb = transB ? b.mCols : b.mRows;
  const unsigned n = transB ? b.mRows : b.mCols;
  if (k != kb) shapeError("mult", a, b);
  // The kernel reads its inputs while it writes the output and declares them free of overlap. The
  // temporary is neither a nor b, so the recursion ends after one level.
  if (&out == &a || &out == &b) {
    Matrix tmp;
    mult(a, b, tmp, transA, transB);
    out = std::move(tmp);
    return;
  }
  out.allocate(m, n);
  // op(a)(i, p) = A[i * sAi + p * sAp], op(b)(p, j) = B[p * sBp + j * sBj].
  const size_t sAi = transA ? 1 : a.mCols, sAp = transA ? a.mCols : 1;
  const size_t sBp = transB ? 1 : b.mCols, sBj = transB ? b.mCols : 1;
  multKernel(a.mData, b.mData, out.mData, m, k, n, sAi, sAp, sBp, sBj);
}

// out may be a or b: the shape then fits already, and each element is read before it is
// overwritten at the same index.
void Matrix::add(const Matrix& a, const Matrix& b, Matrix& out) {
  if (!a.sameShape(b)) shapeError("add", a, b);
  if (!out.sameShape(a)) out.allocate(a.mRows, a.mCols);
  for (unsigned i = 0, n = a.size(); i < n; ++i) out.mData[i] = a.mData[i] + b.mData[i];
}

void Matrix::sub(const Matrix& a, const Matrix& b, Matrix& out) {
  if (!a.sameShape(b)) shapeError("sub", a, b);
  if (!out.sameShape(a)) out.allocate(a.mRows, a.mCols);
  for (unsigned i = 0, n = a.size(); i < n; ++i) out.mData[i] = a.mData[i] - b.mData[i];
}

// The operators returning a matrix wrap the static functions, so the size checks and their
// messages come from there.
Matrix Matrix::operator*(const Matrix& b) const {
  Matrix out;
  mult(*this, b, out);
  return out;
}

Matrix Matrix::operator+(const Matrix& b) const {
  Matrix out;
  add(*this, b, out);
  return out;
}

Matrix Matrix::operator-(const Matrix& b) const {
  Matrix out;
  sub(*this, b, out);
  return out;
}

Matrix Matrix::operator*(double s) const {
  Matrix out(*this);
  out *= s;
  return out;
}

Matrix& Matrix::operator+=(const Matrix& b) {
  if (!sameShape(b)) shapeError("operator+=", *this, b);
  for (unsigned i = 0, n = size(); i < n; ++i) mData[i] += b.mData[i];
  return *this;
}

Matrix& Matrix::operator-=(const Matrix& b) {
  if (!sameShape(b)) shapeError("operator-=", *this, b);
  for (unsigned i = 0, n = size(); i < n; ++i) mData[i] -= b.mData[i];
  return *this;
}

Matrix& Matrix::operator*=(double s) {
  for (unsigned i = 0, n = size(); i < n; ++i) mData[i] *= s;
  return *this;
}

// Works for out == this as well, through a temporary, since overwriting in place would destroy
// elements not yet read.
void Matrix::transpose(Matrix& out) const {
  if (&out == this) {
    Matrix tmp;
    transpose(tmp);
    out = std::move(tmp);
    return;
  }
  // From here the shapes are swapped: element (0, 2) of a 2 x 3 matrix moves from index 2 to index
  // 2 * 2 + 0 = 4.
  out.allocate(mCols, mRows);
  for (unsigned r = 0; r < mRows; ++r)
    for (unsigned c = 0; c < mCols; ++c) out.mData[c * mRows + r] = mData[r * mCols + c];
}

Matrix Matrix::transposed() const {
  Matrix out;
  transpose(out);
  return out;
}

void Matrix::getCol(unsigned c, Vector& out) const {
  if (c >= mCols) throw std::out_of_range("Matrix::getCol: column " + std::to_string(c) + " of a " + shapeText(*this) +
                                          " matrix");
  // A vector that already has the right length is reused as it is, and all its entries are
  // overwritten below.
  if (out.dimension() != mRows || out.cols() != 1) out.resize(mRows);
  for (unsigned r = 0; r < mRows; ++r) out[r] = mData[r * mCols + c];
}

void Matrix::setCol(unsigned c, const Vector& v) {
  if (c >= mCols) throw std::out_of_range("Matrix::setCol: column " + std::to_string(c) + " of a " + shapeText(*this) +
                                          " matrix");
  // Only the number of elements counts, so v may be stored as a row or as a column.
  if (v.size() != mRows) shapeError("setCol", *this, v);
  for (unsigned r = 0; r < mRows; ++r) mData[r * mCols + c] = v.data()[r];
}

void Matrix::getRow(unsigned r, Vector& out) const {
  if (r >= mRows) throw std::out_of_range("Matrix::getRow: row " + std::to_string(r) + " of a " + shapeText(*this) +
                                          " matrix");
  if (out.dimension() != mCols || out.cols() != 1) out.resize(mCols);
  // A row is contiguous, so one copy is enough, whereas a column has to be gathered element by
  // element.
  std::memcpy(out.data(), mData + r * mCols, sizeof(double) * mCols);
}

void Matrix::setRow(unsigned r, const Vector& v) {
  if (r >= mRows) throw std::out_of_range("Matrix::setRow: row " + std::to_string(r) + " of a " + shapeText(*this) +
                                          " matrix");
  if (v.size() != mCols) shapeError("setRow", *this, v);
  std::memcpy(mData + r * mCols, v.data(), sizeof(double) * mCols);
}

void Matrix::getBlock(unsigned r0, unsigned c0, unsigned rows, unsigned cols, Matrix& out) const {
  // The sums are formed in 64 bits: r0 = 0xffffffff with rows = 1 would wrap to 0 in 32 bits and
  // pass the check.
  if (static_cast<unsigned long long>(r0) + rows > mRows || static_cast<unsigned long long>(c0) + cols > mCols) {
    throw std::out_of_range("Matrix::getBlock: block " + std::to_string(rows) + " x " + std::to_string(cols) + " at (" +
                            std::to_string(r0) + ", " + std::to_string(c0) + ") outside a " + shapeText(*this) +
                            " matrix");
  }
  // allocate() would change mCols, which the copy loop still needs as the row stride of the
  // source.
  if (&out == this) {
    Matrix tmp;
    getBlock(r0, c0, rows, cols, tmp);
    out = std::move(tmp);
    return;
  }
  out.allocate(rows, cols);
  for (unsigned r = 0; r < rows; ++r)
    std::memcpy(out.mData + r * cols, mData + (r0 + r) * mCols + c0, sizeof(double) * cols);
}

void Matrix::setBlock(unsigned r0, unsigned c0, const Matrix& block) {
  if (static_cast<unsigned long long>(r0) + block.mRows > mRows ||
      static_cast<unsigned long long>(c0) + block.mCols > mCols) {
    throw std::out_of_range("Matrix::setBlock: block " + shapeText(block) + " at (" + std::to_string(r0) + ", " +
                            std::to_string(c0) + ") outside a " + shapeText(*this) + " matrix");
  }
  // memmove allows block to be this matrix, in which case source and destination coincide.
  for (unsigned r = 0; r < block.mRows; ++r)
    std::memmove(mData + (r0 + r) * mCols + c0, block.mData + r * block.mCols, sizeof(double) * block.mCols);
}

double Matrix::normL2() const {
  double s = 0.0;
  for (unsigned i = 0, n = size(); i < n; ++i) s += mData[i] * mData[i];
  return std::sqrt(s);
}

// With b equal to this matrix the result is the square of normL2().
double Matrix::sumOfProducts(const Matrix& b) const {
  if (!sameShape(b)) shapeError("sumOfProducts", *this, b);
  double s = 0.0;
  for (unsigned i = 0, n = size(); i < n; ++i) s += mData[i] * b.mData[i];
  return s;
}

// The results are collected in local matrices and moved out at the end, so U or V may be this
// matrix.
void Matrix::svd(Matrix& U, Vector& W, Matrix& V) const {
  if (size() == 0) throw std::invalid_argument("Matrix::svd: empty matrix");
  cv::Mat w, u, vt;
  cv::SVD::compute(mat(), w, u, vt);  // thin decomposition, w descending
  const unsigned k = std::min(mRows, mCols);
  // With k = min(rows, cols), a 5 x 3 matrix gives a 5 x 3 U, three singular values and a 3 x 3 V.
  Matrix uo(mRows, k), vo(mCols, k);
  Vector wo(k);
  for (unsigned r = 0; r < mRows; ++r)
    for (unsigned c = 0; c < k; ++c) uo(r, c) = u.at<double>(static_cast<int>(r), static_cast<int>(c));
  // OpenCV returns V transposed, so row and column change places while copying.
  for (unsigned r = 0; r < mCols; ++r)
    for (unsigned c = 0; c < k; ++c) vo(r, c) = vt.at<double>(static_cast<int>(c), static_cast<int>(r));
  for (unsigned i = 0; i < k; ++i) wo[i] = w.at<double>(static_cast<int>(i));
  U = std::move(uo);
  V = std::move(vo);
  W = std::move(wo);
}

// W is resized only after the decomposition has finished, so it may be this matrix too; resize()
// supplies the zeros off the diagonal.
void Matrix::svd(Matrix& U, Matrix& W, Matrix& V) const {
  Vector w;
  svd(U, w, V);
  const unsigned k = w.dimension();
  W.resize(k, k);
  for (unsigned i = 0; i < k; ++i) W(i, i) = w[i];
}

// Works element by element, so out may be this matrix. As std::pow defines it, a negative element
// with a fractional exponent gives NaN.
void Matrix::elementPow(double exponent, Matrix& out) const {
  if (&out != this) out.allocate(mRows, mCols);
  for (unsigned i = 0, n = size(); i < n; ++i) out.mData[i] = std::pow(mData[i], exponent);
}

Matrix operator*(double s, const Matrix& m) { return m * s; }

std::ostream& operator<<(std::ostream& os, const Matrix& m) {
  for (unsigned r = 0; r < m.rows(); ++r) {
    for (unsigned c = 0; c < m.cols(); ++c) {
      // The separator precedes every column but the first, so lines carry no trailing blank.
      if (c) os << ' ';
      os << m(r, c);
    }
    os << '\n';
  }
  return os;
}

}  // namespace math
}  // namespace zorvek
