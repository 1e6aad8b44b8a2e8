/*
 * Adds inversion, determinant, a covariance test and diagonal access to the general matrix, with
 * squareness checked where a general matrix is converted or assigned. Inversion and the larger
 * determinants work on a copy in scratch memory, so the source stays intact until a result is
 * ready. invert() offers three routes: Gauss-Jordan for general matrices, singular values, and
 * Cholesky for symmetric positive definite ones. Each route compares its pivots or singular values
 * with a tolerance relative to the size of the matrix and reports a singular matrix by returning
 * false.
 */
#include "zorvek/math/SquareMatrix.h"

#include "zorvek/math/Vector.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zorvek {
namespace math {

namespace {

void requireSquare(const Matrix& m, const char* op) {
  if (m.rows() != m.cols()) {
    throw std::invalid_argument(std::string("SquareMatrix::") + op + ": a " + std::to_string(m.rows()) + " x " +
                                std::to_string(m.cols()) + " matrix is not square");
  }
}

// Compares element counts, so a row serves as well as a column.
void requireDiagonalLength(const Matrix& m, const Matrix& v, const char* op) {
  if (v.size() != m.rows()) {
    throw std::invalid_argument(std::string("SquareMatrix::") + op + ": " + std::to_string(v.size()) +
                                " values for the diagonal of a " + std::to_string(m.rows()) + " x " +
                                std::to_string(m.rows()) + " matrix");
  }
}

// Work space on the stack for the usual small sizes, on the heap beyond.
class Scratch {
public:
  // The 512 stack entries hold a 16 x 16 matrix together with its inverse; for n = 17 the request
  // is 578 and goes to the heap. mPtr must stay the last member, because its initialiser uses
  // mHeap, which has to be constructed by then.
  explicit Scratch(unsigned n) : mPtr(n <= kStack ? mStack : (mHeap.resize(n), mHeap.data())) {}
  double* get() { return mPtr; }

private:
  static constexpr unsigned kStack = 2 * 16 * 16;
  double mStack[kStack];
  std::vector<double> mHeap;
  double* mPtr;
};

// The pivot tolerances are multiples of this value, so scaling a whole matrix does not change
// whether it counts as invertible.
double maxAbs(const double* a, unsigned n) {
  double m = 0.0;
  for (unsigned i = 0; i < n; ++i) {
    const double v = std::fabs(a[i]);
    if (!(v <= m)) m = v;  // also carries NaN through
  }
  return m;
}

// In-place Gauss-Jordan inversion with partial (row) pivoting of the n x n row-major a; the
// row swaps are undone as column swaps at the end. piv needs n entries. Returns false when a
// pivot is negligible against the largest element of a (relative tolerance n * machine epsilon)
// or a is not finite; a is then garbage. N > 0 fixes n at compile time (fully unrolled rows).
template <unsigned N>
inline __attribute__((always_inline)) bool gaussJordanInvert(double* __restrict a, unsigned dynamicN, unsigned* piv) {
  // With N fixed the compiler sees constant loop bounds; N = 0 selects the run-time size.
  const unsigned n = N ? N : dynamicN;
  const double scale = maxAbs(a, n * n);
  // An all-zero or empty matrix has scale 0 and is rejected here.
  if (!(scale > 0.0) || !std::isfinite(scale)) return false;
  const double tol = scale * n * DBL_EPSILON;
  for (unsigned k = 0; k < n; ++k) {
    unsigned p = k;
    double best = std::fabs(a[k * n + k]);
    for (unsigned r = k + 1; r < n; ++r) {
      const double v = std::fabs(a[r * n + k]);
      if (v > best) {
        best = v;
        p = r;
      }
    }
    if (!(best > tol)) return false;
    // Remembers the row swap of this step for the column swaps at the end.
    piv[k] = p;
    double* __restrict rk = a + k * n;
    if (p != k) {
      double* __restrict rp = a + p * n;
      for (unsigned c = 0; c < n; ++c) {
        const double t = rk[c];
        rk[c] = rp[c];
        rp[c] = t;
      }
    }
    const double inv = 1.0 / rk[k];
    // The inverse is built in the columns being eliminated: setting the pivot to 1 before scaling
    // leaves 1 / pivot in its place. inv must be taken first.
    rk[k] = 1.0;
    for (unsigned c = 0; c < n; ++c) rk[c] *= inv;
    for (unsigned r = 0; r < n; ++r) {
      if (r == k) continue;
      double* __restrict rr = a + r * n;
      const double f = rr[k];
      // Clearing the entry first makes the update below leave -f / pivot here, which is the
      // inverse's share of this column.
      rr[k] = 0.0;
      for (unsigned c = 0; c < n; ++c) rr[c] -= f * rk[c];
    }
  }
  // The swaps are undone last to first. For [0 2; 4 0] the rows are exchanged, elimination gives
  // [0.25 0; 0 0.5], and exchanging the columns yields the inverse [0 0.25; 0.5 0].
  for (unsigned k = n; k-- > 0;) {
    if (piv[k] == k) continue;
    for (unsigned r = 0; r < n; ++r) std::swap(a[r * n + k], a[r * n + piv[k]]);
  }
  return true;
}

// Common small sizes get a version with fixed loop bounds. The template is always inlined, so its
// loops are compiled for the instruction set of each clone.
__attribute__((target_clones("avx2", "default"))) bool invertGaussJordan(double* a, unsigned n, unsigned* piv) {
  switch (n) {
    case 2: return gaussJordanInvert<2>(a, n, piv);
    case 3: return gaussJordanInvert<3>(a, n, piv);
    case 4: return gaussJordanInvert<4>(a, n, piv);
    case 5: return gaussJordanInvert<5>(a, n, piv);
    case 6: return gaussJordanInvert<6>(a, n, piv);
    case 7: return gaussJordanInvert<7>(a, n, piv);
    case 8: return gaussJordanInvert<8>(a, n, piv);
    case 12: return gaussJordanInvert<12>(a, n, piv);
    default: return gaussJordanInvert<0>(a, n, piv);
  }
}

// Cholesky a = L L^T in place (lower triangle); false unless symmetric positive definite.
bool cholesky(double* a, unsigned n) {
  const double scale = maxAbs(a, n * n);
  if (!(scale > 0.0) || !std::isfinite(scale)) return false;
  const double tol = scale * n * DBL_EPSILON;
  // The factorisation reads only the lower triangle, so a difference in the upper one would go
  // unnoticed without this check.
  for (unsigned i = 0; i < n; ++i)
    for (unsigned j = 0; j < i; ++j)
      if (std::fabs(a[i * n + j] - a[j * n + i]) > 1e3 * tol) return false;
  for (unsigned j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (unsigned k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    // What remains of the diagonal must be clearly positive. For [1 2; 2 1] the second column
    // leaves 1 - 4 = -3, so the matrix is refused; for [4 2; 2 3] it leaves 3 - 1 = 2.
    if (!(d > tol)) return false;
    const double ljj = std::sqrt(d);
    a[j * n + j] = ljj;
    for (unsigned i = j + 1; i < n; ++i) {
      double s = a[i * n + j];
      for (unsigned k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = s / ljj;
    }
  }
  return true;
}

// inverse from the Cholesky factor: inv(L) then inv(L)^T inv(L).
void choleskyInverse(double* l, unsigned n, double* out) {
  // l becomes inv(L) (lower triangle) in place.
  for (unsigned j = 0; j < n; ++j) {
    // Columns are handled left to right, so the diagonal entries further down still belong to L
    // when they are used as divisors below.
    l[j * n + j] = 1.0 / l[j * n + j];
    for (unsigned i = j + 1; i < n; ++i) {
      double s = 0.0;
      for (unsigned k = j; k < i; ++k) s -= l[i * n + k] * l[k * n + j];
      l[i * n + j] = s / l[i * n + i];
    }
  }
  for (unsigned i = 0; i < n; ++i)
    for (unsigned j = 0; j <= i; ++j) {
      // inv(L) is zero above its diagonal, so the sum can start at k = i. Writing both halves from
      // one sum makes the result exactly symmetric.
      double s = 0.0;
      for (unsigned k = i; k < n; ++k) s += l[k * n + i] * l[k * n + j];
      out[i * n + j] = s;
      out[j * n + i] = s;
    }
}

}  // namespace

SquareMatrix::SquareMatrix(const Matrix& m) : Matrix(m) { requireSquare(m, "SquareMatrix"); }

SquareMatrix& SquareMatrix::operator=(const Matrix& m) {
  // Checked before copying, so a refused assignment leaves this matrix unchanged.
  requireSquare(m, "operator=");
  Matrix::operator=(m);
  return *this;
}

bool SquareMatrix::isCovariance(bool definite) const {
  const unsigned n = mRows;
  if (n == 0) return false;
  double largest = 0.0;
  for (unsigned r = 0; r < n; ++r)
    for (unsigned c = 0; c < n; ++c) {
      const double v = (*this)(r, c);
      if (!std::isfinite(v)) return false;
      largest = std::max(largest, std::fabs(v));
    }
  // Relative tolerance of covariances that come out of arithmetic (rounding makes them slightly
  // unsymmetric, and a zero eigenvalue slightly negative).
  const double relative = 1e-9;
  // Scales with the largest element: a largest value of 100 allows a difference of 1e-7 between
  // mirrored elements.
  const double tolerance = relative * largest;
  for (unsigned r = 0; r < n; ++r)
    for (unsigned c = r + 1; c < n; ++c)
      if (std::fabs((*this)(r, c) - (*this)(c, r)) > tolerance) return false;
  cv::Mat eigenvalues;
  cv::eigen(mat(), eigenvalues);  // descending
  const double smallest = eigenvalues.at<double>(static_cast<int>(n) - 1);
  // For eigenvalues 4 and -1e-10 the bound is 4e-9, so the matrix passes as semidefinite but not
  // as definite. An all-zero matrix also passes only as semidefinite.
  const double top = std::max(std::fabs(eigenvalues.at<double>(0)), std::fabs(smallest));
  return definite ? smallest > relative * top : smallest >= -relative * top;
}

// Method 0 is Gauss-Jordan, 1 uses singular values and 2 Cholesky. out is written only on success
// and after the source has been read, so it may be this matrix.
bool SquareMatrix::invert(SquareMatrix& out, int method) const {
  const unsigned n = mRows;
  if (n == 0) return false;
  if (method == 1) {
    cv::Mat inv;
    const cv::Mat src = mat();
    cv::SVD svd(src);
    const double wmax = svd.w.at<double>(0);
    const double wmin = svd.w.at<double>(static_cast<int>(n) - 1);
    // Singular values come in descending order, so the first and last give the condition; a ratio
    // near rounding level counts as singular.
    if (!(wmax > 0.0) || !std::isfinite(wmax) || !(wmin > wmax * n * DBL_EPSILON)) return false;
    // Solving against the identity yields the inverse itself.
    svd.backSubst(cv::Mat::eye(static_cast<int>(n), static_cast<int>(n), CV_64F), inv);
    out.allocate(n, n);
    std::memcpy(out.mData, inv.ptr<double>(), sizeof(double) * n * n);
    return true;
  }
  if (method != 0 && method != 2) {
    throw std::invalid_argument("SquareMatrix::invert: unknown method " + std::to_string(method));
  }
  Scratch work(2 * n * n);
  double* a = work.get();
  // The second half of the work space receives the Cholesky inverse.
  double* res = a + n * n;
  std::memcpy(a, mData, sizeof(double) * n * n);
  if (method == 2) {
    if (!cholesky(a, n)) return false;
    choleskyInverse(a, n, res);
  } else {
    std::vector<unsigned> pivHeap;
    unsigned pivStack[32];
    unsigned* piv = pivStack;
    if (n > 32) {
      pivHeap.resize(n);
      piv = pivHeap.data();
    }
    if (!invertGaussJordan(a, n, piv)) return false;
    // Gauss-Jordan leaves the inverse in the place of its input.
    res = a;
  }
  out.allocate(n, n);
  std::memcpy(out.mData, res, sizeof(double) * n * n);
  return true;
}

double SquareMatrix::determinant() const {
  const unsigned n = mRows;
  // The empty product, by convention.
  if (n == 0) return 1.0;
  const double* m = mData;
  switch (n) {
    case 1: return m[0];
    case 2: return m[0] * m[3] - m[1] * m[2];
    case 3:
      return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
             m[2] * (m[3] * m[7] - m[4] * m[6]);
    default: break;
  }
  // Elimination with partial pivoting; an exactly zero pivot column gives 0.
  Scratch work(n * n);
  double* a = work.get();
  std::memcpy(a, m, sizeof(double) * n * n);
  double det = 1.0;
  for (unsigned k = 0; k < n; ++k) {
    unsigned p = k;
    double best = std::fabs(a[k * n + k]);
    for (unsigned r = k + 1; r < n; ++r)
      if (std::fabs(a[r * n + k]) > best) {
        best = std::fabs(a[r * n + k]);
        p = r;
      }
    if (best == 0.0) return 0.0;
    if (p != k) {
      for (unsigned c = k; c < n; ++c) std::swap(a[k * n + c], a[p * n + c]);
      // Each exchange of two rows flips the sign of the determinant.
      det = -det;
    }
    const double piv = a[k * n + k];
    det *= piv;
    for (unsigned r = k + 1; r < n; ++r) {
      const double f = a[r * n + k] / piv;
      // Column k below the pivot is not cleared because it is never read again.
      for (unsigned c = k + 1; c < n; ++c) a[r * n + c] -= f * a[k * n + c];
    }
  }
  return det;
}

void SquareMatrix::getDiagonal(Vector& out) const {
  if (out.dimension() != mRows || out.cols() != (mRows ? 1u : 0u)) out.resize(mRows);
  for (unsigned i = 0; i < mRows; ++i) out[i] = mData[i * mCols + i];
}

void SquareMatrix::setDiagonal(const Vector& v) {
  requireDiagonalLength(*this, v, "setDiagonal");
  for (unsigned i = 0; i < mRows; ++i) mData[i * mCols + i] = v.data()[i];
}

void SquareMatrix::addToDiagonal(const Vector& v) {
  requireDiagonalLength(*this, v, "addToDiagonal");
  for (unsigned i = 0; i < mRows; ++i) mData[i * mCols + i] += v.data()[i];
}

// The sum is 0 for an empty matrix.
double SquareMatrix::trace() const {
  double s = 0.0;
  for (unsigned i = 0; i < mRows; ++i) s += mData[i * mCols + i];
  return s;
}

}  // namespace math
}  // namespace zorvek
