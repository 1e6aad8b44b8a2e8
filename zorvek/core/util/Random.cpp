#include "zorvek/core/util/Random.h"

#include "zorvek/core/util/Exception.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <mutex>
#include <vector>

namespace zorvek {
namespace core {
namespace util {

namespace {

// The 64-bit Mersenne twister (MT19937-64), the sequence of std::mt19937_64 for the same seed.
// Kept here so that a draw is an inline read: each refill twists the whole state and tempers
// all of its words at once.
class MersenneTwister64 {
public:
  static constexpr unsigned kN = 312, kM = 156;

  explicit MersenneTwister64(uint64_t value) { seed(value); }

  void seed(uint64_t value) {
    mState[0] = value;
    for (unsigned i = 1; i < kN; ++i) mState[i] = 6364136223846793005ull * (mState[i - 1] ^ (mState[i - 1] >> 62)) + i;
    mNext = kN;
  }

  uint64_t operator()() {
    if (__builtin_expect(mNext >= kN, 0)) refill();
    return mOut[mNext++];
  }

private:
  static uint64_t twist(uint64_t upper, uint64_t lower, uint64_t far) {
    const uint64_t y = (upper & kUpperMask) | (lower & kLowerMask);
    // Without a branch on the random low bit: the mask is all ones when it is set.
    return far ^ (y >> 1) ^ (kMatrixA & (0u - (y & 1u)));
  }

  // Out of line, so that a draw stays small enough to be inlined.
  __attribute__((noinline)) void refill() {
    unsigned i = 0;
    for (; i < kN - kM; ++i) mState[i] = twist(mState[i], mState[i + 1], mState[i + kM]);
    for (; i < kN - 1; ++i) mState[i] = twist(mState[i], mState[i + 1], mState[i + kM - kN]);
    mState[kN - 1] = twist(mState[kN - 1], mState[0], mState[kM - 1]);
    for (unsigned j = 0; j < kN; ++j) {
      uint64_t z = mState[j];
      z ^= (z >> 29) & 0x5555555555555555ull;
      z ^= (z << 17) & 0x71d67fffeda60000ull;
      z ^= (z << 37) & 0xfff7eee000000000ull;
      z ^= z >> 43;
      mOut[j] = z;
    }
    mNext = 0;
  }

  static constexpr uint64_t kMatrixA = 0xb5026f5aa96619e9ull;
  static constexpr uint64_t kUpperMask = ~0ull << 31;
  static constexpr uint64_t kLowerMask = ~kUpperMask;

  uint64_t mState[kN];
  uint64_t mOut[kN];  // tempered outputs of the current state
  unsigned mNext;
};

struct Generator {
  MersenneTwister64 engine{Random::defaultSeed};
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
inline double unitLocked(Generator& g) {
  return static_cast<double>(g.engine() >> 11) * (1.0 / 9007199254740992.0);
}

// Polar Box-Muller: a point (x, y) uniform in the unit disc, s = x^2 + y^2, gives two independent
// normals x f, y f with f = polarFactor(s).
inline bool insideDisc(double s) { return (s < 1.0) & (s != 0.0); }
inline double polarFactor(double s) { return std::sqrt(-2.0 * std::log(s) / s); }

inline void normalPairLocked(Generator& g, double& a, double& b) {
  double x, y, s;
  do {
    x = 2.0 * unitLocked(g) - 1.0;
    y = 2.0 * unitLocked(g) - 1.0;
    s = x * x + y * y;
  } while (!insideDisc(s));
  const double f = polarFactor(s);
  a = x * f;
  b = y * f;
}

// One standard normal; the second of a pair is cached for the next call.
inline double gaussianLocked(Generator& g) {
  if (g.hasSpare) {
    g.hasSpare = false;
    return g.spare;
  }
  double first;
  normalPairLocked(g, first, g.spare);
  g.hasSpare = true;
  return first;
}

// z[0 .. 2 pairs) = the next pairs of normalPairLocked, in order. In blocks: first the accepted
// points of the disc, kept without a branch on the acceptance test, then their factors, whose
// logarithms and roots do not wait for each other.
void normalPairsLocked(Generator& g, double* z, std::size_t pairs) {
  constexpr std::size_t kBlock = 64;
  double xy[2 * kBlock], s[kBlock];
  while (pairs > 0) {
    const std::size_t want = pairs < kBlock ? pairs : kBlock;
    std::size_t got = 0;
    while (got < want) {
      const double x = 2.0 * unitLocked(g) - 1.0;
      const double y = 2.0 * unitLocked(g) - 1.0;
      const double r2 = x * x + y * y;
      xy[2 * got] = x;
      xy[2 * got + 1] = y;
      s[got] = r2;
      got += insideDisc(r2);  // a point outside is overwritten by the next
    }
    for (std::size_t p = 0; p < want; ++p) {
      const double f = polarFactor(s[p]);
      z[2 * p] = xy[2 * p] * f;
      z[2 * p + 1] = xy[2 * p + 1] * f;
    }
    z += 2 * want;
    pairs -= want;
  }
}

// z[0 .. m) = the next m values of gaussianLocked, pair by pair.
void normalsLocked(Generator& g, double* z, std::size_t m) {
  std::size_t i = 0;
  if (m > 0 && g.hasSpare) {
    g.hasSpare = false;
    z[i++] = g.spare;
  }
  const std::size_t pairs = (m - i) / 2;
  normalPairsLocked(g, z + i, pairs);
  i += 2 * pairs;
  if (i < m) z[i] = gaussianLocked(g);  // leaves its pair's second value cached
}

// out + i outStride (root.rows() values) = root times z + i zStride (root.cols() values) for
// every round i < count: gaussianVectorFromRoot's product, out[r] = the sum over c, in order and
// starting from 0.0, of root(r, c) z[c]. Two rows at a time where SSE2 is there, the columns of
// the pair taken apart once for all rounds.
void rootTimes(const math::Matrix& root, const double* z, std::size_t zStride, double* out, std::size_t outStride,
               std::size_t count) {
  const unsigned n = root.rows(), k = root.cols();
  unsigned r = 0;
#if defined(__SSE2__)
  constexpr unsigned kKept = 8;  // columns of a pair kept for all rounds; more are taken apart per use
  for (; r + 1 < n; r += 2) {
    __m128d kept[kKept];
    for (unsigned c = 0; c < k && c < kKept; ++c) kept[c] = _mm_set_pd(root(r + 1, c), root(r, c));
    for (std::size_t i = 0; i < count; ++i) {
      const double* zi = z + i * zStride;
      __m128d sum = _mm_setzero_pd();
      for (unsigned c = 0; c < k; ++c) {
        const __m128d column = c < kKept ? kept[c] : _mm_set_pd(root(r + 1, c), root(r, c));
        sum = _mm_add_pd(sum, _mm_mul_pd(column, _mm_set1_pd(zi[c])));
      }
      _mm_storeu_pd(out + i * outStride + r, sum);
    }
  }
#endif
  for (; r < n; ++r) {
    for (std::size_t i = 0; i < count; ++i) {
      const double* zi = z + i * zStride;
      double sum = 0.0;
      for (unsigned c = 0; c < k; ++c) sum += root(r, c) * zi[c];
      out[i * outStride + r] = sum;
    }
  }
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
  normalsLocked(g, z.data(), k);
  // out = U diag(sqrt(W)) z, the product (U sqrt(W)) z taken element by element in order.
  rootTimes(root, z.data(), 0, out.data(), 0, 1);
}

void Random::gaussianVectorsFromRoots(const math::Matrix* const* roots, unsigned rootCount, std::size_t count,
                                      std::vector<double>& out) {
  // Per round: the values written and the normals drawn (none for a root without rows or
  // columns, as gaussianVectorFromRoot).
  std::size_t rowsPerRound = 0, drawsPerRound = 0;
  for (unsigned j = 0; j < rootCount; ++j) {
    const unsigned n = roots[j]->rows(), k = roots[j]->cols();
    rowsPerRound += n;
    if (n != 0 && k != 0) drawsPerRound += k;
  }
  out.resize(count * rowsPerRound);
  Generator& g = generator();
  std::lock_guard<std::mutex> lock(g.mutex);
  std::vector<double>& z = g.normals;
  if (z.size() < count * drawsPerRound) z.resize(count * drawsPerRound);
  normalsLocked(g, z.data(), count * drawsPerRound);
  // Root after root over all rounds: round i reads its normals from i drawsPerRound on and
  // writes from i rowsPerRound on.
  std::size_t drawOffset = 0, rowOffset = 0;
  for (unsigned j = 0; j < rootCount; ++j) {
    const math::Matrix& root = *roots[j];
    const unsigned n = root.rows(), k = root.cols();
    if (n == 0 || k == 0) {
      for (std::size_t round = 0; round < count; ++round) {
        double* o = out.data() + round * rowsPerRound + rowOffset;
        std::fill(o, o + n, 0.0);
      }
    } else {
      rootTimes(root, z.data() + drawOffset, drawsPerRound, out.data() + rowOffset, rowsPerRound, count);
      drawOffset += k;
    }
    rowOffset += n;
  }
}

}  // namespace util
}  // namespace core
}  // namespace zorvek
