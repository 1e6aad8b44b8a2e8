/*
 * Tests mean shift clustering on small planar point sets whose clusters are known in advance. A
 * seeded generator places the points, and the resulting centres are compared with density maxima
 * found by a grid search for the Gaussian kernel, or with weighted cluster means for the flat one.
 * The clustering appends newly allocated centres to a vector of pointers, returns how many it
 * found and writes one label per column, and the tests free those centres through a small owning
 * struct. Degenerate sets and invalid arguments are covered last.
 */
#include "zorvek/math/CV.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

using zorvek::math::CV;
using zorvek::math::Matrix;
using zorvek::math::Vector;

namespace {

// Three weighted 2-D clusters of 8 points each (radius 0.5) around (0, 0), (10, 0), (0, 10),
// plus optional extra columns.
struct PointSet {
  // Holds one point per column, with x in row 0 and y in row 1.
  Matrix X;
  Vector w;
  std::vector<int> cluster;  // true cluster of every column
};

// The fixed seed gives the same first 24 columns on every call. Extra points follow from column 24
// on with zero weight and cluster -1, so they add nothing to the density.
PointSet makeSet(const std::vector<std::pair<double, double>>& extra = {}) {
  const double centres[3][2] = {{0, 0}, {10, 0}, {0, 10}};
  std::mt19937 rng(5);
  // An offset of up to 0.35 on both axes stays within 0.35 * sqrt(2), about 0.495, of the centre.
  std::uniform_real_distribution<double> off(-0.35, 0.35), weight(0.2, 2.0);
  const unsigned n = 24 + static_cast<unsigned>(extra.size());
  PointSet s{Matrix(2, n), Vector(n), {}};
  for (unsigned i = 0; i < 24; ++i) {
    // Integer division maps columns 0 to 7 to centre 0, 8 to 15 to centre 1 and 16 to 23 to centre
    // 2.
    s.X(0, i) = centres[i / 8][0] + off(rng);
    s.X(1, i) = centres[i / 8][1] + off(rng);
    s.w[i] = weight(rng);
    s.cluster.push_back(static_cast<int>(i / 8));
  }
  for (unsigned j = 0; j < extra.size(); ++j) {
    s.X(0, 24 + j) = extra[j].first;
    s.X(1, 24 + j) = extra[j].second;
    s.w[24 + j] = 0.0;
    s.cluster.push_back(-1);
  }
  return s;
}

// Local maxima of the weighted Gaussian density on a fine grid: the brute-force modes.
std::vector<std::pair<double, double>> gridModes(const PointSet& s, double h, double step) {
  const double lo = -3.0, hi = 13.0;
  const int m = static_cast<int>((hi - lo) / step) + 1;
  std::vector<double> f(static_cast<size_t>(m) * m, 0.0);
  for (int a = 0; a < m; ++a)
    for (int b = 0; b < m; ++b) {
      const double x = lo + a * step, y = lo + b * step;
      double v = 0.0;
      for (unsigned i = 0; i < s.X.cols(); ++i) {
        const double dx = x - s.X(0, i), dy = y - s.X(1, i);
        // The constant factor of the Gaussian is left out, as scaling the density does not move
        // its maxima.
        v += s.w[i] * std::exp(-0.5 * (dx * dx + dy * dy) / (h * h));
      }
      f[static_cast<size_t>(a) * m + b] = v;
    }
  std::vector<std::pair<double, double>> modes;
  // Skips the outermost grid lines, because the test below reads all eight neighbours.
  for (int a = 1; a + 1 < m; ++a)
    for (int b = 1; b + 1 < m; ++b) {
      const double v = f[static_cast<size_t>(a) * m + b];
      // The threshold discards flat regions of almost no density far from the points. A neighbour
      // with an equal value also disqualifies a grid point, so only strict maxima remain.
      bool isMax = v > 1e-6;
      for (int da = -1; da <= 1 && isMax; ++da)
        for (int db = -1; db <= 1 && isMax; ++db)
          if ((da || db) && f[static_cast<size_t>(a + da) * m + b + db] >= v) isMax = false;
      if (isMax) modes.emplace_back(lo + a * step, lo + b * step);
    }
  return modes;
}

// Owns the centres and deletes them on scope exit, including when a failed ASSERT returns from the
// test early.
struct Centres {
  std::vector<Vector*> v;
  ~Centres() {
    for (Vector* c : v) delete c;
  }
};

}  // namespace

TEST(MeanShiftTest, GaussianModesMatchTheBruteForceDensityMaxima) {
  const PointSet s = makeSet();
  const double h = 1.0, step = 0.02;
  const auto modes = gridModes(s, h, step);
  ASSERT_EQ(modes.size(), 3u);

  Centres centres;
  std::vector<int> labels;
  // Uses the same bandwidth h as the grid search, since the modes depend on it.
  const int k = CV::meanShiftClustering(s.X, centres.v, labels, h, CV::MS_KERNEL_GAUSSIAN, 1e-7, 500, s.w, false);
  ASSERT_EQ(k, 3);
  ASSERT_EQ(centres.v.size(), 3u);
  for (const auto& mode : modes) {
    double best = 1e9;
    // Distance from this mode to the nearest centre, because the centres come in no assumed order.
    // The grid resolves a maximum only to about one step, hence that limit.
    for (const Vector* c : centres.v) best = std::min(best, std::hypot((*c)[0] - mode.first, (*c)[1] - mode.second));
    EXPECT_LT(best, step) << mode.first << ", " << mode.second;
  }
  // Labels group the columns by their true cluster.
  ASSERT_EQ(labels.size(), 24u);
  // 8 * (i / 8) is the first column of the same cluster. For i = 13 it is 8.
  for (unsigned i = 0; i < 24; ++i) EXPECT_EQ(labels[i], labels[8 * (i / 8)]) << i;
  EXPECT_NE(labels[0], labels[8]);
  EXPECT_NE(labels[8], labels[16]);
}

TEST(MeanShiftTest, FlatKernelGivesWeightedMeansAndZeroWeightsStartNothing) {
  // Column 24 lies far from everything, and column 25 at (9, 1) lies closest to the cluster around
  // (10, 0).
  const PointSet s = makeSet({{50.0, 50.0}, {9.0, 1.0}});
  Centres centres;
  centres.v.push_back(new Vector(2, -1.0));  // existing entries are kept, new ones appended
  // Stale labels of the wrong length must be replaced by one label per column.
  std::vector<int> labels{7, 7};
  // With bandwidth 3 the window spans a whole cluster less than 1 wide but reaches none of the
  // others 10 away. Each centre must therefore equal the weighted mean of its 8 points.
  const int k = CV::meanShiftClustering(s.X, centres.v, labels, 3.0, CV::MS_KERNEL_FLAT, 1e-3, 100, s.w, false);
  ASSERT_EQ(k, 3);
  ASSERT_EQ(centres.v.size(), 4u);
  EXPECT_EQ((*centres.v[0])[0], -1.0);
  ASSERT_EQ(labels.size(), 26u);
  for (int c = 0; c < 3; ++c) {
    double sx = 0, sy = 0, sw = 0;
    for (unsigned i = 0; i < 24; ++i)
      if (s.cluster[i] == c) {
        sx += s.w[i] * s.X(0, i);
        sy += s.w[i] * s.X(1, i);
        sw += s.w[i];
      }
    // Labels count from 0 over the new centres only, so 1 is added to skip the entry that was
    // already in the vector.
    const Vector& centre = *centres.v[1 + labels[8 * c]];
    EXPECT_NEAR(centre[0], sx / sw, 1e-12);
    EXPECT_NEAR(centre[1], sy / sw, 1e-12);
  }
  EXPECT_EQ(labels[25], labels[8]);  // zero weight: nearest centre
  // Only the presence of a label is checked, as (50, 50) is about equally far from the clusters at
  // (10, 0) and (0, 10).
  EXPECT_GE(labels[24], 0);
}

TEST(MeanShiftTest, DegenerateInputAndErrors) {
  Centres centres;
  std::vector<int> labels;
  EXPECT_EQ(CV::meanShiftClustering(Matrix(3, 0), centres.v, labels, 1.0, CV::MS_KERNEL_GAUSSIAN, 1e-3, 10, Vector(),
                                    false),
            0);
  EXPECT_TRUE(centres.v.empty());
  // Without any positive weight no search starts, so the count is 0 and all four labels become -1.
  EXPECT_EQ(CV::meanShiftClustering(Matrix(2, 4), centres.v, labels, 1.0, CV::MS_KERNEL_GAUSSIAN, 1e-3, 10,
                                    Vector(4), false),
            0);
  EXPECT_EQ(labels, std::vector<int>(4, -1));
  // All columns equal: one cluster at that point.
  EXPECT_EQ(CV::meanShiftClustering(Matrix(2, 5, 3.0), centres.v, labels, 1.0, CV::MS_KERNEL_EPANECHNIKOV, 1e-3, 10,
                                    Vector(5, 1.0), false),
            1);
  EXPECT_EQ((*centres.v[0])[1], 3.0);

  const Matrix X(2, 3);
  Vector negative(3, 1.0);
  negative[1] = -0.5;
  // Two weights for three columns. The calls after it pass a negative weight, a zero bandwidth and
  // a kernel value outside the enumeration.
  EXPECT_THROW(CV::meanShiftClustering(X, centres.v, labels, 1.0, CV::MS_KERNEL_FLAT, 1e-3, 10, Vector(2, 1.0), false),
               std::invalid_argument);
  EXPECT_THROW(CV::meanShiftClustering(X, centres.v, labels, 1.0, CV::MS_KERNEL_FLAT, 1e-3, 10, negative, false),
               std::invalid_argument);
  EXPECT_THROW(CV::meanShiftClustering(X, centres.v, labels, 0.0, CV::MS_KERNEL_FLAT, 1e-3, 10, Vector(3, 1.0), false),
               std::invalid_argument);
  EXPECT_THROW(CV::meanShiftClustering(X, centres.v, labels, 1.0, static_cast<CV::MSKernelType>(7), 1e-3, 10,
                                       Vector(3, 1.0), false),
               std::invalid_argument);
}
