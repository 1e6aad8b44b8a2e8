#include "zorvek/core/cvdata/features/VisContourSamplePts.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modalities/ccd/CCDCore.h"

#include <cmath>
#include <cstring>
#include <string>

namespace zorvek {
namespace modalities {

namespace {
// Widths of the fuzzy assignment and of the statistics weight, in units of the search half-width.
constexpr double kSigmaW = 0.4;
constexpr double kRegularisation = 0.5;  // added to the covariance diagonal

// Two doubles side by side (the compiler's vector extension: element-wise arithmetic).
typedef double Pair __attribute__((vector_size(16)));
inline Pair loadPair(const double* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
}  // namespace

void CCDCore::ComputeAssignmentAndWeight() {
  mSigmaW = kSigmaW;
  mSigmaA = mSigmaW / 4.0;
  for (int s = 0; s < mL; ++s) {
    const double d = static_cast<double>(s + 1) / mL;
    mA[s] = 0.5 * (erf(d / mSigmaA) + 1.0);
    mW[s] = std::pow((mA[s] - 0.5) / 0.5, 4) * std::exp(-0.5 * d * d / (mSigmaW * mSigmaW));
  }
}

void CCDCore::ComputeBlurTable(double lambda, core::cvdata::VisContourSamplePts* samples, int t) {
  if (samples == nullptr) throw ModalitiesException("CCDCore::ComputeBlurTable(): the sample set must not be null");
  const int n = pointCount(t, "ComputeBlurTable");
  if (static_cast<size_t>(t) >= mBlurTables.size())
    throw ModalitiesException("CCDCore::ComputeBlurTable(): no blur table for target " + std::to_string(t));
  std::vector<double>& table = mBlurTables[static_cast<size_t>(t)];
  if (table.size() < static_cast<size_t>(n) * n) table.resize(static_cast<size_t>(mM) * mM, 0.0);

  std::vector<const math::Vector4*> points;
  points.reserve(static_cast<size_t>(n));
  for (const auto& edge : samples->mEdges)
    for (const auto* p : edge.points)
      if (points.size() < static_cast<size_t>(n)) points.push_back(&p->point);
  if (points.size() < static_cast<size_t>(n))
    throw ModalitiesException("CCDCore::ComputeBlurTable(): the sample set of target " + std::to_string(t) +
                              " holds fewer than its " + std::to_string(n) + " recorded points");

  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) {
      const math::Vector4& a = *points[i];
      const math::Vector4& b = *points[j];
      const double dist = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                                    (a[2] - b[2]) * (a[2] - b[2]));
      table[static_cast<size_t>(i) * n + j] = table[static_cast<size_t>(j) * n + i] = std::exp(-lambda * dist);
    }
  }
}

void CCDCore::SpaceBlurring(int t) {
  const int n = pointCount(t, "SpaceBlurring");
  if (static_cast<size_t>(t) >= mBlurTables.size() ||
      mBlurTables[static_cast<size_t>(t)].size() < static_cast<size_t>(n) * n)
    throw ModalitiesException("CCDCore::SpaceBlurring(): no blur table for target " + std::to_string(t));
  const std::vector<double>& table = mBlurTables[static_cast<size_t>(t)];

  // The 20 raw sums of every valid point side by side (S0, S1, S2 of side 1, then of side 2),
  // so that the weighted sum over the points runs over contiguous values; each blurred value
  // still adds the points in ascending order.
  constexpr int kSums = 20;
  mValidPoints.clear();
  for (int j = 0; j < n; ++j)
    if (!mPointInvalid[j]) mValidPoints.push_back(j);
  double* packed = mPackedSums.data();
  for (size_t v = 0; v < mValidPoints.size(); ++v) {
    const int j = mValidPoints[v];
    double* p = packed + kSums * v;
    p[0] = mS0_1[j];
    p[10] = mS0_2[j];
    for (int c = 0; c < 3; ++c) {
      p[1 + c] = mS1_1[3 * j + c];
      p[11 + c] = mS1_2[3 * j + c];
    }
    for (int k = 0; k < 6; ++k) {
      p[4 + k] = mS2_1[6 * j + k];
      p[14 + k] = mS2_2[6 * j + k];
    }
  }

  for (const int i : mValidPoints) {
    // Ten pairs of accumulators held in registers: each lane multiplies and adds exactly as
    // the scalar sum would.
    Pair a0 = {0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0, a8 = a0, a9 = a0;
    const double* row = table.data() + static_cast<size_t>(i) * n;
    for (size_t v = 0; v < mValidPoints.size(); ++v) {
      const double w = row[mValidPoints[v]];
      const Pair ww = {w, w};
      const double* p = packed + kSums * v;
      a0 += ww * loadPair(p);
      a1 += ww * loadPair(p + 2);
      a2 += ww * loadPair(p + 4);
      a3 += ww * loadPair(p + 6);
      a4 += ww * loadPair(p + 8);
      a5 += ww * loadPair(p + 10);
      a6 += ww * loadPair(p + 12);
      a7 += ww * loadPair(p + 14);
      a8 += ww * loadPair(p + 16);
      a9 += ww * loadPair(p + 18);
    }
    double b[kSums];
    const Pair* acc[10] = {&a0, &a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9};
    for (int k = 0; k < 10; ++k) {
      b[2 * k] = (*acc[k])[0];
      b[2 * k + 1] = (*acc[k])[1];
    }
    mB0_1[i] = b[0];
    mB0_2[i] = b[10];
    for (int c = 0; c < 3; ++c) {
      mB1_1[3 * i + c] = b[1 + c];
      mB1_2[3 * i + c] = b[11 + c];
    }
    for (int k = 0; k < 6; ++k) {
      mB2_1[6 * i + k] = b[4 + k];
      mB2_2[6 * i + k] = b[14 + k];
    }
  }
}

void CCDCore::NormalizeStatistics(int t) {
  const int n = pointCount(t, "NormalizeStatistics");
  // Entry k of the six distinct covariance entries pairs the colour components (row, col).
  static const int kRow[6] = {0, 0, 0, 1, 1, 2};
  static const int kCol[6] = {0, 1, 2, 1, 2, 2};
  for (int i = 0; i < n; ++i) {
    if (mPointInvalid[i]) continue;
    if (!(mB0_1[i] > 0.0) || !(mB0_2[i] > 0.0)) {
      mPointInvalid[i] = 1;
      continue;
    }
    const double* b0[2] = {&mB0_1[i], &mB0_2[i]};
    const double* b1[2] = {&mB1_1[3 * i], &mB1_2[3 * i]};
    const double* b2[2] = {&mB2_1[6 * i], &mB2_2[6 * i]};
    double* mean[2] = {&mMean1[3 * i], &mMean2[3 * i]};
    double* cov[2] = {&mCov1[6 * i], &mCov2[6 * i]};
    for (int side = 0; side < 2; ++side) {
      for (int c = 0; c < 3; ++c) mean[side][c] = b1[side][c] / *b0[side];
      // Second moments (regularised on the diagonal) minus m m^T.
      for (int k = 0; k < 6; ++k) {
        double moment = b2[side][k] / *b0[side];
        if (kRow[k] == kCol[k]) moment += kRegularisation;
        cov[side][k] = moment - mean[side][kRow[k]] * mean[side][kCol[k]];
      }
    }
  }
}

}  // namespace modalities
}  // namespace zorvek
