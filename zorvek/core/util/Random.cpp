#include "zorvek/core/util/Random.h"

#include "zorvek/core/util/Exception.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <vector>

namespace zorvek {
namespace core {
namespace util {

namespace {

struct Generator {
  std::mt19937_64 engine{Random::defaultSeed};
  bool hasSpare = false;
  double spare = 0.0;
  std::vector<double> normals;  // gaussianVectorFromRoot's draws, kept to avoid an allocation per call
  std::mutex mutex;
};

Generator& generator() {
  static Generator g;
  return g;
}

// 53 random bits scaled into [0, 1).
double unitLocked(Generator& g) { return static_cast<double>(g.engine() >> 11) * (1.0 / 9007199254740992.0); }

double gaussianLocked(Generator& g) {
  if (g.hasSpare) {
    g.hasSpare = false;
    return g.spare;
  }
  // Polar Box-Muller: a point uniform in the unit disc gives two independent normals.
  double x, y, s;
  do {
    x = 2.0 * unitLocked(g) - 1.0;
    y = 2.0 * unitLocked(g) - 1.0;
    s = x * x + y * y;
  } while (s >= 1.0 || s == 0.0);
  const double f = std::sqrt(-2.0 * std::log(s) / s);
  g.spare = y * f;
  g.hasSpare = true;
  return x * f;
}

}  // namespace

void Random::seed(uint64_t value) {
  Generator& g = generator();
  std::lock_guard<std::mutex> lock(g.mutex);
  g.engine.seed(value);
  g.hasSpare = false;
}

double Random::uniform() {
  Generator& g = generator();
  std::lock_guard<std::mutex> lock(g.mutex);
  return unitLocked(g);
}

double Random::uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

uint32_t Random::index(uint32_t n) {
  if (n == 0) throw Exception("Random::index(): the number of items must be positive");
  uint32_t i = static_cast<uint32_t>(uniform() * n);
  return i < n ? i : n - 1;
}

double Random::gaussian() {
  Generator& g = generator();
  std::lock_guard<std::mutex> lock(g.mutex);
  return gaussianLocked(g);
}

double Random::gaussian(double mean, double sigma) { return mean + sigma * gaussian(); }

void Random::gaussianVector(const math::SquareMatrix& cov, math::Vector& out) {
  math::Matrix root;
  covarianceRoot(cov, root);
  gaussianVectorFromRoot(root, out);
}

void Random::covarianceRoot(const math::SquareMatrix& cov, math::Matrix& root) {
  const unsigned n = cov.dimension();
  if (n == 0) {
    root.resize(0, 0);
    return;
  }
  math::Matrix U, V;
  math::Vector W;
  cov.svd(U, W, V);
  root.resize(n, n);
  for (unsigned r = 0; r < n; ++r)
    for (unsigned c = 0; c < n; ++c) root(r, c) = U(r, c) * std::sqrt(std::max(W[c], 0.0));
}

void Random::gaussianVectorFromRoot(const math::Matrix& root, math::Vector& out) {
  const unsigned n = root.rows(), k = root.cols();
  if (out.rows() != n || out.cols() != 1) out.resize(n);
  if (n == 0 || k == 0) {
    out.setZero();
    return;
  }
  Generator& g = generator();
  std::lock_guard<std::mutex> lock(g.mutex);
  std::vector<double>& z = g.normals;
  if (z.size() < k) z.resize(k);
  for (unsigned i = 0; i < k; ++i) z[i] = gaussianLocked(g);
  // out = U diag(sqrt(W)) z, the product (U sqrt(W)) z taken element by element in order.
  for (unsigned r = 0; r < n; ++r) {
    double s = 0.0;
    for (unsigned c = 0; c < k; ++c) s += root(r, c) * z[c];
    out[r] = s;
  }
}

}  // namespace util
}  // namespace core
}  // namespace zorvek
