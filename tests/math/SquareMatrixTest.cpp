/*
 * Tests square matrices: inversion by three selectable methods, determinant, diagonal access,
 * square root factors and the covariance check. Inverses are verified by multiplying back to the
 * identity, and other results against OpenCV or closed formulas. Inversion reports a singular or
 * unsuitable matrix by returning false and leaving the output alone, while wrong shapes and
 * unknown methods throw. The random helpers supply general matrices and symmetric positive
 * definite ones, because one of the methods accepts only the latter.
 */
#include "zorvek/math/SquareMatrix.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

using zorvek::math::Matrix;
using zorvek::math::SquareMatrix;

namespace {

SquareMatrix randomSquare(unsigned n, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  SquareMatrix m(n);
  for (unsigned i = 0; i < n; ++i)
    for (unsigned j = 0; j < n; ++j) m(i, j) = u(rng);
  return m;
}

// A * A^T is symmetric with no negative eigenvalue. Adding 0.1 to the diagonal lifts each
// eigenvalue by 0.1, which keeps the matrix clearly invertible even if A is nearly singular.
SquareMatrix randomSpd(unsigned n, std::mt19937& rng) {
  SquareMatrix a = randomSquare(n, rng);
  SquareMatrix spd(n);
  Matrix::mult(a, a, spd, false, true);
  for (unsigned i = 0; i < n; ++i) spd(i, i) += 0.1;
  return spd;
}

// Largest absolute deviation of a * inv from the identity.
double identityError(const SquareMatrix& a, const SquareMatrix& inv) {
  cv::Mat prod = a.mat() * inv.mat();
  return cv::norm(prod, cv::Mat::eye(prod.size(), CV_64F), cv::NORM_INF);
}

}  // namespace

TEST(SquareMatrixTest, InverseTimesMatrixIsIdentityForEveryMethod) {
  std::mt19937 rng(10);
  for (unsigned n : {1u, 2u, 3u, 4u, 6u, 12u, 20u}) {
    for (int rep = 0; rep < 5; ++rep) {
      SquareMatrix a = randomSquare(n, rng);
      // Starts empty, so invert has to give it its size. It is then reused by the later calls.
      SquareMatrix inv;
      ASSERT_TRUE(a.invert(inv, 0)) << n;
      EXPECT_LT(identityError(a, inv), 1e-9) << n;
      ASSERT_TRUE(a.invert(inv, 1)) << n;
      EXPECT_LT(identityError(a, inv), 1e-9) << n;
      SquareMatrix spd = randomSpd(n, rng);
      // Method 2 needs a positive definite matrix, so it gets spd instead of a.
      ASSERT_TRUE(spd.invert(inv, 2)) << n;
      EXPECT_LT(identityError(spd, inv), 1e-8) << n;
      cv::Mat ref;
      cv::invert(spd.mat(), ref, cv::DECOMP_CHOLESKY);
      // Divides by the largest entry of the reference, because the entries of the inverse can grow
      // to about 1 / 0.1 = 10.
      EXPECT_LT(cv::norm(inv.mat(), ref, cv::NORM_INF) / cv::norm(ref, cv::NORM_INF), 1e-9) << n;
    }
  }
}

TEST(SquareMatrixTest, InvertInPlace) {
  std::mt19937 rng(11);
  // The copy keeps the original values, which are needed for the check after a has been
  // overwritten.
  SquareMatrix a = randomSquare(5, rng), copy(a);
  ASSERT_TRUE(a.invert(a));
  EXPECT_LT(identityError(copy, a), 1e-10);
}

TEST(SquareMatrixTest, SingularInputReportsFalseAndLeavesOutUnchanged) {
  SquareMatrix rankDeficient(3);
  // Row 1 is twice row 0, so the rank is 2 and no inverse exists.
  const double rows[3][3] = {{1, 2, 3}, {2, 4, 6}, {0, 1, 1}};
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 3; ++c) rankDeficient(r, c) = rows[r][c];
  // Its eigenvalues are 1 + 2 = 3 and 1 - 2 = -1. It is invertible in general, but not by the
  // method for positive definite input.
  SquareMatrix notSpd(2);  // symmetric, indefinite
  notSpd(0, 0) = 1.0;
  notSpd(0, 1) = notSpd(1, 0) = 2.0;
  notSpd(1, 1) = 1.0;
  SquareMatrix nanMatrix(2, 1.0);
  // Comparisons with NaN are false, so a pivot test written the wrong way round would let this
  // matrix through.
  nanMatrix(1, 1) = std::nan("");

  struct Case {
    const SquareMatrix* m;
    int method;
  };
  const Case cases[] = {{&rankDeficient, 0}, {&rankDeficient, 1}, {&rankDeficient, 2}, {&notSpd, 2},
                        {&nanMatrix, 0},     {&nanMatrix, 2}};
  for (const Case& cs : cases) {
    // Has another size and a recognisable fill, so both a resize and a write by a failed inversion
    // would show.
    SquareMatrix out(4, 7.0);
    EXPECT_FALSE(cs.m->invert(out, cs.method)) << cs.method;
    EXPECT_EQ(out.dimension(), 4u);
    EXPECT_EQ(out(3, 2), 7.0);
  }
  SquareMatrix zero(3), out;
  EXPECT_FALSE(zero.invert(out));
  EXPECT_FALSE(SquareMatrix().invert(out));
  // An unknown method is a caller error and throws, unlike a singular matrix.
  EXPECT_THROW(rankDeficient.invert(out, 5), std::invalid_argument);
}

TEST(SquareMatrixTest, DeterminantMatchesOpenCv) {
  std::mt19937 rng(12);
  for (unsigned n : {1u, 2u, 3u, 4u, 6u, 12u}) {
    SquareMatrix a = randomSquare(n, rng);
    const double ref = cv::determinant(a.mat());
    // The tolerance is relative for determinants above 1 in magnitude and absolute below that, so
    // values near zero are not held to an impossible limit.
    EXPECT_NEAR(a.determinant(), ref, 1e-12 * std::max(1.0, std::fabs(ref))) << n;
  }
  SquareMatrix singular(4, 1.0);
  EXPECT_EQ(singular.determinant(), 0.0);
  EXPECT_EQ(SquareMatrix(3).trace(), 0.0);
}

TEST(SquareMatrixTest, ConstructionFromNonSquareThrows) {
  EXPECT_THROW(SquareMatrix(Matrix(2, 3)), std::invalid_argument);
  SquareMatrix s(2);
  // The refused assignment is followed by a valid one that resizes the matrix from 2 x 2 to 3 x 3.
  EXPECT_THROW(s = Matrix(3, 2), std::invalid_argument);
  s = Matrix(3, 3, 1.0);
  EXPECT_EQ(s.dimension(), 3u);
}

TEST(SquareMatrixTest, DiagonalAccessAndSharedView) {
  SquareMatrix s(3, 1.0);
  zorvek::math::Vector d(std::vector<double>{1.0, 2.0, 3.0});
  // The diagonal of ones becomes 1 + 1, 1 + 2 and 1 + 3, and the elements beside it stay 1.
  s.addToDiagonal(d);
  zorvek::math::Vector out;
  s.getDiagonal(out);
  EXPECT_EQ(out.toStdVector(), (std::vector<double>{2.0, 3.0, 4.0}));
  EXPECT_EQ(s(0, 1), 1.0);
  s.setDiagonal(d);
  EXPECT_EQ(s(2, 2), 3.0);
  // The view shares memory with s. The diagonal now holds 1, 2, 3, so adding 10 through the view
  // makes s(1, 1) equal to 12.
  cv::Mat view = s.diagonalView();
  ASSERT_EQ(view.rows, 3);
  view += 10.0;  // writes through to the matrix
  EXPECT_EQ(s(1, 1), 12.0);
  EXPECT_EQ(s(1, 0), 1.0);
  EXPECT_TRUE(SquareMatrix().diagonalView().empty());
  EXPECT_THROW(s.setDiagonal(zorvek::math::Vector(2)), std::invalid_argument);
  EXPECT_THROW(s.addToDiagonal(zorvek::math::Vector(4)), std::invalid_argument);
}

TEST(SquareMatrixTest, SquareRootFactorFromSvdOfCovariance) {
  // L = U W^0.5 from A = U W V^T of a covariance gives L L^T = A.
  std::mt19937 rng(13);
  SquareMatrix a(5);
  Matrix::mult(randomSquare(5, rng), randomSquare(5, rng), a, false, true);
  Matrix aat;
  // The product with its own transpose is symmetric with no negative eigenvalue, as a covariance
  // must be. For such a matrix U and V agree, which the factor L relies on.
  Matrix::mult(a, a, aat, false, true);
  Matrix U, W, V, sqrtW, L, LLt;
  // Passing a Matrix for W yields a 5 x 5 diagonal matrix, ready for the products below.
  aat.svd(U, W, V);
  ASSERT_EQ(W.rows(), 5u);
  ASSERT_EQ(W.cols(), 5u);
  EXPECT_EQ(W(0, 1), 0.0);
  // An element-wise power equals the matrix square root only because W is diagonal, and the zeros
  // beside the diagonal stay zero.
  W.elementPow(0.5, sqrtW);
  Matrix::mult(U, sqrtW, L);
  Matrix::mult(L, L, LLt, false, true);
  EXPECT_LT(cv::norm(LLt.mat(), aat.mat(), cv::NORM_INF), 1e-12);
  W.elementPow(2.0, W);  // in place
  cv::Mat w = cv::SVD(aat.mat()).w;
  EXPECT_NEAR(W(4, 4), w.at<double>(4) * w.at<double>(4), 1e-12);
}

// 2 x 2 symmetric matrices [a b; b c] against the closed-form eigenvalues
// (a + c)/2 +- sqrt(((a - c)/2)^2 + b^2).
TEST(SquareMatrixTest, IsCovarianceFollowsTheEigenvalues) {
  // [1 1; 1 1] has eigenvalues 0 and 2, so it passes the plain check but not the strict one. [1 2;
  // 2 1] has -1 and fails both.
  const struct {
    double a, b, c;
  } cases[] = {{2, 0.5, 1}, {1, 1, 1}, {1, 2, 1}, {0, 0, 0}, {-1, 0, 2}, {1e6, 999.9, 1e-3}, {1e-300, 0, 1e-300}};
  for (const auto& k : cases) {
    SquareMatrix m(2);
    m(0, 0) = k.a;
    m(0, 1) = m(1, 0) = k.b;
    m(1, 1) = k.c;
    const double mid = 0.5 * (k.a + k.c), r = std::hypot(0.5 * (k.a - k.c), k.b);
    // The tolerance scales with the largest eigenvalue magnitude, so the matrix with 1e-300 on its
    // diagonal still counts as positive definite. For the zero matrix it is 0, and only the plain
    // check passes.
    const double lo = mid - r, hi = mid + r, tol = 1e-9 * std::max(std::fabs(lo), std::fabs(hi));
    EXPECT_EQ(lo >= -tol, m.isCovariance(false)) << k.a << " " << k.b << " " << k.c;
    EXPECT_EQ(lo > tol, m.isCovariance(true)) << k.a << " " << k.b << " " << k.c;
  }
  SquareMatrix unsymmetric(2), notFinite(2);
  unsymmetric(0, 0) = unsymmetric(1, 1) = 1.0;
  // Only one of the two mirrored elements is set, which breaks the symmetry.
  unsymmetric(0, 1) = 0.5;
  notFinite(0, 0) = std::nan("");
  EXPECT_FALSE(unsymmetric.isCovariance(false));
  EXPECT_FALSE(notFinite.isCovariance(false));
  EXPECT_FALSE(SquareMatrix().isCovariance(false));
}
