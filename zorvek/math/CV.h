#ifndef ZORVEK_MATH_CV_H
#define ZORVEK_MATH_CV_H

#include "zorvek/math/Matrix.h"
#include "zorvek/math/Vector.h"

#include <vector>

namespace zorvek {
namespace math {

// Statistical helpers on point sets.
class CV {
public:
  // Weight profile g(r2) of the mean-shift step, r2 = squared distance / bandwidth^2.
  enum MSKernelType : int {
    MS_KERNEL_FLAT = 0,          // 1 inside the bandwidth, 0 outside
    MS_KERNEL_EPANECHNIKOV = 1,  // 1 - r2 inside the bandwidth, 0 outside
    MS_KERNEL_GAUSSIAN = 2       // exp(-r2 / 2), bandwidth = standard deviation
  };

  // Weighted mean-shift clustering of the N columns of the d x N matrix data.
  // Every column with a positive weight starts a trajectory y <- sum_i w_i g(|y - x_i|^2 / h^2) x_i
  // / sum_i w_i g(...), stopped when a step is shorter than tolerance (data units) or after
  // maxIterations steps. Modes closer than half the bandwidth form one cluster, whose centre is
  // the mean of its modes. Columns of zero weight start no trajectory and take the label of the
  // nearest centre.
  // Appends one newly allocated d-vector per cluster to centres (the caller deletes them) and
  // writes one label (cluster index into the appended centres, 0-based) per column into labels.
  // Returns the number of clusters (0 for N = 0 or all weights 0; labels are then -1).
  // verbose: writes the iteration count of every trajectory and the centres to std::cout.
  // Throws std::invalid_argument for a weight vector of another length than N, a negative or
  // non-finite weight, a bandwidth that is not positive, or an unknown kernel.
  static int meanShiftClustering(const Matrix& data, std::vector<Vector*>& centres, std::vector<int>& labels,
                                 double bandwidth, MSKernelType kernel, double tolerance, int maxIterations,
                                 const Vector& weights, bool verbose);
};

}  // namespace math
}  // namespace zorvek

#endif
