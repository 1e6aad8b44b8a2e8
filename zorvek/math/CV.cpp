/*
 * Groups weighted points by mean shift: each column with a positive weight is moved step by step
 * towards a denser region, and trajectories that end close together share a cluster. The arguments
 * are checked first, then the trajectories run and join clusters one column after another, and the
 * centres are allocated once the sums are final. Zero-weight columns are labelled last because
 * they need those centres. labels is overwritten while centres is appended to, so label 0 means
 * the first centre added by this call.
 */
#include "zorvek/math/CV.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>

namespace zorvek {
namespace math {

namespace {

// Storage is row-major, so consecutive entries of one column lie n doubles apart.
double squaredDistanceToColumn(const double* y, const Matrix& data, unsigned col) {
  const unsigned d = data.rows(), n = data.cols();
  const double* x = data.data() + col;
  double s = 0.0;
  for (unsigned k = 0; k < d; ++k) {
    const double diff = y[k] - x[k * n];
    s += diff * diff;
  }
  return s;
}

// r2 is already divided by the squared bandwidth. With bandwidth 2 and distance 1, r2 is 0.25 and
// the weights are 1 (flat), 0.75 (Epanechnikov) and about 0.88 (Gaussian).
double profile(CV::MSKernelType kernel, double r2) {
  switch (kernel) {
    case CV::MS_KERNEL_FLAT: return r2 <= 1.0 ? 1.0 : 0.0;
    case CV::MS_KERNEL_EPANECHNIKOV: return r2 < 1.0 ? 1.0 - r2 : 0.0;
    default: return std::exp(-0.5 * r2);
  }
}

}  // namespace

int CV::meanShiftClustering(const Matrix& data, std::vector<Vector*>& centres, std::vector<int>& labels,
                            double bandwidth, MSKernelType kernel, double tolerance, int maxIterations,
                            const Vector& weights, bool verbose) {
  const unsigned d = data.rows(), n = data.cols();
  if (weights.size() != n) {
    throw std::invalid_argument("CV::meanShiftClustering: " + std::to_string(weights.size()) + " weights for " +
                                std::to_string(n) + " data columns");
  }
  // The negated comparison also rejects NaN, which a test for bandwidth <= 0 would let through.
  if (!(bandwidth > 0.0) || !std::isfinite(bandwidth)) {
    throw std::invalid_argument("CV::meanShiftClustering: bandwidth " + std::to_string(bandwidth) +
                                " is not positive");
  }
  if (kernel != MS_KERNEL_FLAT && kernel != MS_KERNEL_EPANECHNIKOV && kernel != MS_KERNEL_GAUSSIAN) {
    throw std::invalid_argument("CV::meanShiftClustering: unknown kernel type " + std::to_string(kernel));
  }
  const double* w = weights.data();
  for (unsigned i = 0; i < n; ++i) {
    if (!(w[i] >= 0.0) || !std::isfinite(w[i])) {
      throw std::invalid_argument("CV::meanShiftClustering: weight " + std::to_string(i) + " is " +
                                  std::to_string(w[i]));
    }
  }

  labels.assign(n, -1);
  const double invH2 = 1.0 / (bandwidth * bandwidth);
  // Squared half bandwidth, compared with squared distances to avoid a root: bandwidth 2 gives 1,
  // so modes less than 1 apart merge.
  const double mergeDist2 = 0.25 * bandwidth * bandwidth;
  const double tol2 = tolerance * tolerance;

  // Cluster sums of modes: centre k = sum / count.
  std::vector<std::vector<double>> sums;
  std::vector<unsigned> counts;
  std::vector<double> y(d), next(d);

  for (unsigned start = 0; start < n; ++start) {
    if (w[start] <= 0.0) continue;
    for (unsigned k = 0; k < d; ++k) y[k] = data(k, start);
    int it = 0;
    for (; it < maxIterations; ++it) {
      // Weighted kernel mean around y.
      std::fill(next.begin(), next.end(), 0.0);
      double total = 0.0;
      for (unsigned i = 0; i < n; ++i) {
        if (w[i] <= 0.0) continue;
        const double g = w[i] * profile(kernel, squaredDistanceToColumn(y.data(), data, i) * invH2);
        if (g == 0.0) continue;
        total += g;
        for (unsigned k = 0; k < d; ++k) next[k] += g * data(k, i);
      }
      // With no column in reach the mean is undefined, so y stays where it is and counts as the
      // mode.
      if (!(total > 0.0)) break;
      double step2 = 0.0;
      for (unsigned k = 0; k < d; ++k) {
        next[k] /= total;
        step2 += (next[k] - y[k]) * (next[k] - y[k]);
      }
      y.swap(next);
      if (step2 < tol2) {
        // The break skips the loop's own increment, so this last step is counted here.
        ++it;
        break;
      }
    }
    // Join the first cluster whose centre lies within half the bandwidth, else open one.
    int label = -1;
    // The first match wins, not the nearest, and a centre moves as modes join it, so the column
    // order can influence the clusters.
    for (size_t c = 0; c < sums.size() && label < 0; ++c) {
      double dist2 = 0.0;
      for (unsigned k = 0; k < d; ++k) {
        const double diff = y[k] - sums[c][k] / counts[c];
        dist2 += diff * diff;
      }
      if (dist2 < mergeDist2) label = static_cast<int>(c);
    }
    if (label < 0) {
      label = static_cast<int>(sums.size());
      sums.emplace_back(d, 0.0);
      counts.push_back(0);
    }
    for (unsigned k = 0; k < d; ++k) sums[label][k] += y[k];
    ++counts[label];
    labels[start] = label;
    if (verbose) std::cout << "mean shift: column " << start << " converged in " << it << " steps" << std::endl;
  }

  const size_t first = centres.size();
  for (size_t c = 0; c < sums.size(); ++c) {
    Vector* centre = new Vector(d);
    // Plain mean of the modes: the weights shaped the trajectories and do not count again here.
    for (unsigned k = 0; k < d; ++k) (*centre)[k] = sums[c][k] / counts[c];
    centres.push_back(centre);
  }

  // Zero-weight columns: nearest centre.
  if (!sums.empty()) {
    for (unsigned i = 0; i < n; ++i) {
      if (labels[i] >= 0) continue;
      double best = std::numeric_limits<double>::infinity();
      for (size_t c = 0; c < sums.size(); ++c) {
        // first skips the centres the caller already held; on a tie the lower index keeps the
        // column.
        const double dist2 = squaredDistanceToColumn(centres[first + c]->data(), data, i);
        if (dist2 < best) {
          best = dist2;
          labels[i] = static_cast<int>(c);
        }
      }
    }
  }
  if (verbose) {
    for (size_t c = 0; c < sums.size(); ++c)
      std::cout << "mean shift: centre " << c << " (" << counts[c] << " modes): " << centres[first + c]->transposed();
  }
  return static_cast<int>(sums.size());
}

}  // namespace math
}  // namespace zorvek
