#ifndef ZORVEK_CORE_CVDATA_MEASUREMENT_T_MEAS_LIK_H
#define ZORVEK_CORE_CVDATA_MEASUREMENT_T_MEAS_LIK_H

#include <cstddef>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Stacked measurement of one target for the Gaussian filters: measDim values, jacSize Jacobian
// rows of measDim derivatives. Created empty (both sizes 0) and reused between frames.
class T_MEAS_LIK {
public:
  T_MEAS_LIK() : measDim(0), jacSize(0) {}

  // Reshapes only what changed; existing entries are kept, new ones 0.0 (1 for assoc).
  void resizeAll(size_t measDim, size_t jacSize) {
    if (measDim != this->measDim) {
      H.resize(measDim, 0.0);
      Z.resize(measDim, 0.0);
      E.resize(measDim, 0.0);
      assoc.resize(measDim, 1);
      R.resize(measDim, 0.0);
    }
    if (measDim == this->measDim && jacSize == this->jacSize) return;
    Jac.resize(jacSize);
    for (size_t j = 0; j < jacSize; ++j) Jac[j].resize(measDim, 0.0);
    this->measDim = measDim;
    this->jacSize = jacSize;
  }

  std::vector<double> Z;
  std::vector<double> H;
  std::vector<double> E;
  std::vector<std::vector<double>> Jac;
  std::vector<double> R;
  std::vector<int> assoc;
  size_t measDim;
  size_t jacSize;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
