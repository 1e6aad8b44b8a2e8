/*
 * Tests the dense matrix and vector types, mostly by computing the same result with OpenCV and
 * comparing the two. The tests reach the elements through mat() and cvMat(), which are views on
 * the same memory, so OpenCV can read and write them without copying. Random inputs come from a
 * generator with a fixed seed in each test, which keeps runs repeatable. Refused shapes and ranges
 * are expected to throw standard exceptions.
 */
#include "zorvek/math/Matrix.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/math/Vector2.h"
#include "zorvek/math/Vector3.h"
#include "zorvek/math/Vector4.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <random>
#include <sstream>
#include <stdexcept>

using zorvek::math::Matrix;
using zorvek::math::SquareMatrix;
using zorvek::math::Vector;
using zorvek::math::Vector2;
using zorvek::math::Vector3;
using zorvek::math::Vector4;

namespace {

// Takes the generator by reference, so successive calls continue one sequence and give different
// matrices.
Matrix randomMatrix(unsigned r, unsigned c, std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix m(r, c);
  for (unsigned i = 0; i < r; ++i)
    for (unsigned j = 0; j < c; ++j) m(i, j) = u(rng);
  return m;
}

// Largest absolute element difference. OpenCV raises an error if the sizes differ, so a wrong
// shape cannot pass as a match.
double maxDiff(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_INF); }

}  // namespace

TEST(MatrixTest, ViewsShareMemoryAndEmptyHasNone) {
  Matrix m(3, 5);
  m(2, 4) = 7.0;
  CvMat* cm = m.cvMat();
  ASSERT_NE(cm, nullptr);
  EXPECT_EQ(cm->rows, 3);
  EXPECT_EQ(cm->cols, 5);
  EXPECT_EQ(CV_MAT_TYPE(cm->type), CV_64FC1);
  EXPECT_EQ(cvmGet(cm, 2, 4), 7.0);
  cvmSet(cm, 1, 1, 3.0);
  EXPECT_EQ(m(1, 1), 3.0);
  m.mat().at<double>(0, 2) = -1.0;
  EXPECT_EQ(m(0, 2), -1.0);

  // The C interface works on the views: accumulate a weighted outer product in place and read
  // a column range.
  Vector v(std::vector<double>{1.0, 2.0, 3.0});
  Matrix P(3, 3, 1.0);
  // Computes P = 0.5 * v * v^T + 1.0 * P, where the flag transposes the second v. Entry (1, 2)
  // becomes 1 + 0.5 * 2 * 3 = 4, and entry (0, 0) becomes 1 + 0.5 = 1.5.
  cvGEMM(v.cvMat(), v.cvMat(), 0.5, P.cvMat(), 1.0, P.cvMat(), CV_GEMM_B_T);
  EXPECT_EQ(P(1, 2), 1.0 + 0.5 * 6.0);
  EXPECT_EQ(P(0, 0), 1.5);
  CvMat cols;
  // The end column is exclusive, so the view covers columns 1 and 2. Its element (1, 0) is
  // therefore m(1, 1), set to 3 above.
  cvGetCols(m.cvMat(), &cols, 1, 3);
  EXPECT_EQ(cols.cols, 2);
  EXPECT_EQ(cvmGet(&cols, 1, 0), 3.0);

  Matrix empty;
  EXPECT_EQ(empty.cvMat(), nullptr);
  EXPECT_TRUE(empty.mat().empty());
}

TEST(MatrixTest, CopyMoveAndAssignTakeSizeAndValues) {
  std::mt19937 rng(1);
  for (unsigned n : {3u, 20u}) {  // inline buffer and heap buffer
    Matrix a = randomMatrix(n, 2, rng);
    Matrix b(a);
    EXPECT_EQ(maxDiff(a.mat(), b.mat()), 0.0);
    // Changing the copy must leave the source alone, which shows that the two do not share memory.
    b(0, 0) += 1.0;
    EXPECT_NE(a(0, 0), b(0, 0));
    // Starts with another shape, so the assignment has to take over the size as well as the
    // values.
    Matrix c(1, 1);
    c = a;
    EXPECT_TRUE(c.sameShape(a));
    EXPECT_EQ(maxDiff(a.mat(), c.mat()), 0.0);
    Matrix d(std::move(c));
    EXPECT_EQ(maxDiff(a.mat(), d.mat()), 0.0);
    Matrix e(40, 40);
    e = std::move(d);
    EXPECT_EQ(maxDiff(a.mat(), e.mat()), 0.0);
    e = e;  // self-assignment keeps the values
    EXPECT_EQ(maxDiff(a.mat(), e.mat()), 0.0);
  }
}

TEST(MatrixTest, ProductsMatchGemm) {
  std::mt19937 rng(2);
  // The product is m x n with inner size k. ta and tb say which operand is stored transposed.
  struct Case {
    unsigned m, k, n;
    bool ta, tb;
  };
  const Case cases[] = {{3, 4, 5, false, false}, {6, 6, 6, true, false}, {12, 7, 12, false, true},
                        {5, 9, 1, true, true},   {1, 20, 30, false, false}};
  for (const Case& cs : cases) {
    // A transposed operand is generated with its sizes swapped, so that it is m x k again once
    // mult transposes it.
    Matrix a = cs.ta ? randomMatrix(cs.k, cs.m, rng) : randomMatrix(cs.m, cs.k, rng);
    Matrix b = cs.tb ? randomMatrix(cs.n, cs.k, rng) : randomMatrix(cs.k, cs.n, rng);
    Matrix out;
    Matrix::mult(a, b, out, cs.ta, cs.tb);
    cv::Mat ref;
    cv::gemm(a.mat(), b.mat(), 1.0, cv::Mat(), 0.0, ref, (cs.ta ? cv::GEMM_1_T : 0) | (cs.tb ? cv::GEMM_2_T : 0));
    ASSERT_EQ(out.rows(), cs.m);
    ASSERT_EQ(out.cols(), cs.n);
    EXPECT_LT(maxDiff(out.mat(), ref), 1e-12) << cs.m << " " << cs.k << " " << cs.n;
  }
  // Aliased output gives the same product.
  Matrix a = randomMatrix(4, 4, rng), b = randomMatrix(4, 4, rng);
  Matrix ab = a * b;
  // The output is also the left operand, so its elements must not be overwritten while they are
  // still being read. The expected product was saved in ab beforehand.
  Matrix::mult(a, b, a);
  EXPECT_LT(maxDiff(a.mat(), ab.mat()), 1e-15);
  // The inner sizes are 3 and 2, so no product exists.
  EXPECT_THROW(Matrix::mult(Matrix(2, 3), Matrix(2, 3), ab), std::invalid_argument);
}

TEST(MatrixTest, ElementwiseOperationsAndShapeErrors) {
  std::mt19937 rng(3);
  Matrix a = randomMatrix(4, 3, rng), b = randomMatrix(4, 3, rng);
  // These are evaluated into separate matrices. Each element takes one arithmetic operation, so
  // the comparisons below ask for exact equality.
  cv::Mat sum = a.mat() + b.mat(), diff = a.mat() - b.mat(), scaled = a.mat() * 2.5;
  EXPECT_EQ(maxDiff((a + b).mat(), sum), 0.0);
  EXPECT_EQ(maxDiff((a - b).mat(), diff), 0.0);
  EXPECT_EQ(maxDiff((a * 2.5).mat(), scaled), 0.0);
  EXPECT_EQ(maxDiff((2.5 * a).mat(), scaled), 0.0);
  EXPECT_NEAR(a.normL2(), cv::norm(a.mat()), 1e-14);
  EXPECT_NEAR(a.sumOfProducts(b), a.mat().dot(b.mat()), 1e-14);
  Matrix t = a.transposed();
  EXPECT_EQ(maxDiff(t.mat(), a.mat().t()), 0.0);
  // Transposing in place turns a from 4 x 3 into 3 x 4, which is why the operations with the 4 x 3
  // matrix b must throw below.
  a.transpose(a);
  EXPECT_EQ(maxDiff(t.mat(), a.mat()), 0.0);
  EXPECT_THROW(a + b, std::invalid_argument);
  EXPECT_THROW(a -= b, std::invalid_argument);
  EXPECT_THROW(a.sumOfProducts(b), std::invalid_argument);
}

TEST(MatrixTest, RowsColumnsAndBlocks) {
  Matrix m(3, 4);
  for (unsigned r = 0; r < 3; ++r)
    for (unsigned c = 0; c < 4; ++c) m(r, c) = 10.0 * r + c;
  Vector col;
  m.getCol(2, col);
  EXPECT_EQ(col.dimension(), 3u);
  EXPECT_EQ(col[1], 12.0);
  // col is a copy of column 2. Written to column 3, it brings the new -5 in row 1 and the old 22
  // in row 2.
  col[1] = -5.0;
  m.setCol(3, col);
  EXPECT_EQ(m(1, 3), -5.0);
  EXPECT_EQ(m(2, 3), 22.0);
  Vector row;
  m.getRow(2, row);
  EXPECT_EQ(row.dimension(), 4u);
  EXPECT_EQ(row[0], 20.0);
  m.setRow(0, row);
  EXPECT_EQ(m(0, 1), 21.0);

  Matrix block;
  // The arguments are start row, start column, row count and column count, so this block runs from
  // 11 to 22.
  m.getBlock(1, 1, 2, 2, block);
  EXPECT_EQ(block(0, 0), 11.0);
  EXPECT_EQ(block(1, 1), 22.0);
  Matrix tl;
  m.getTopLeft(2, 3, tl);
  EXPECT_EQ(tl.rows(), 2u);
  EXPECT_EQ(tl(1, 2), 12.0);
  // Covers rows 1 to 2 and columns 2 to 3, so element (2, 1) just left of it keeps its 21.
  m.setBlock(1, 2, Matrix(2, 2, 9.0));
  EXPECT_EQ(m(2, 3), 9.0);
  EXPECT_EQ(m(2, 1), 21.0);

  EXPECT_THROW(m.getCol(4, col), std::out_of_range);
  EXPECT_THROW(m.setCol(0, Vector(4)), std::invalid_argument);
  // Two rows from row 2 would end at row 4 of 3. The next call fails on the columns instead, as 3
  // + 2 exceeds 4.
  EXPECT_THROW(m.getBlock(2, 2, 2, 2, block), std::out_of_range);
  EXPECT_THROW(m.setBlock(2, 3, Matrix(1, 2)), std::out_of_range);
}

TEST(MatrixTest, SvdReconstructsAndMatchesSingularValues) {
  std::mt19937 rng(4);
  // Square, tall and wide shapes. The factors are the thin ones, with k = min(r, c) columns in
  // both U and V.
  for (auto [r, c] : {std::pair<unsigned, unsigned>{6, 6}, {8, 3}, {3, 8}}) {
    Matrix a = randomMatrix(r, c, rng);
    Matrix U, V;
    Vector W;
    a.svd(U, W, V);
    const unsigned k = std::min(r, c);
    ASSERT_EQ(U.rows(), r);
    ASSERT_EQ(U.cols(), k);
    ASSERT_EQ(V.rows(), c);
    ASSERT_EQ(V.cols(), k);
    ASSERT_EQ(W.dimension(), k);
    // Only the singular values are compared directly, since singular vectors are not unique in
    // sign. U and V are checked through the reconstruction below.
    cv::Mat ref = cv::SVD(a.mat()).w;
    for (unsigned i = 0; i < k; ++i) {
      EXPECT_NEAR(W[i], ref.at<double>(static_cast<int>(i)), 1e-12);
      if (i) {
        EXPECT_GE(W[i - 1], W[i]);
      }
    }
    cv::Mat rec = U.mat() * cv::Mat::diag(W.mat()) * V.mat().t();
    EXPECT_LT(maxDiff(rec, a.mat()), 1e-12);
  }
}

TEST(VectorTest, StatisticsConversionsAndFixedSizes) {
  Vector v(std::vector<double>{2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0});
  EXPECT_EQ(v.dimension(), 8u);
  EXPECT_DOUBLE_EQ(v.sum(), 40.0);
  EXPECT_DOUBLE_EQ(v.mean(), 5.0);
  // The squared deviations from 5 add up to 32, and 32 / 8 = 4 has the root 2. Dividing by n - 1
  // would fail here.
  EXPECT_DOUBLE_EQ(v.calcStdDeviation(), 2.0);  // population deviation of this classic set
  EXPECT_EQ(Vector().calcStdDeviation(), 0.0);
  EXPECT_EQ(v.toStdVector()[6], 7.0);

  // A single row is accepted and turned into a column, whereas a 2 x 2 matrix is refused.
  Vector fromRow(Matrix(1, 3, 2.0));
  EXPECT_EQ(fromRow.dimension(), 3u);
  EXPECT_EQ(fromRow.cols(), 1u);
  EXPECT_THROW(Vector(Matrix(2, 2)), std::invalid_argument);

  Vector2 a(1.0, 2.0);
  Vector3 longer(3.0, 4.0, 100.0);
  // The shorter vector sets the length: 1 * 3 + 2 * 4 = 11.
  EXPECT_EQ(a.dotProduct(&longer), 11.0);  // only two elements read
  EXPECT_THROW(Vector2(Vector(3)), std::invalid_argument);
  Vector4 p;
  EXPECT_THROW(p = Vector(3), std::invalid_argument);
  EXPECT_EQ(p.dimension(), 4u);  // unchanged by the refused assignment
  Vector3 c = Vector3(1, 0, 0).cross(Vector3(0, 1, 0));
  EXPECT_EQ(c[2], 1.0);

  std::ostringstream os;
  os << Matrix(1, 2, 1.5);
  EXPECT_EQ(os.str(), "1.5 1.5\n");
}
