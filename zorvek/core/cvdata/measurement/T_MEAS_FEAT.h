#ifndef ZORVEK_CORE_CVDATA_MEASUREMENT_T_MEAS_FEAT_H
#define ZORVEK_CORE_CVDATA_MEASUREMENT_T_MEAS_FEAT_H

#include "zorvek/core/cvdata/measurement/SpareRows.h"
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/core/util/Assert.h"
#include "zorvek/core/util/Exception.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Feature-level measurement of one target: nMeas features of featElementDim values each, laid
// out feature after feature. Resizing keeps existing entries and fills new ones (0.0; 1 for
// assoc). R has room for one featElementDim x featElementDim block per feature. Rows that the
// lists of rows (Jac, Zmh, Emh) give up keep their buffers for the next growth.
class T_MEAS_FEAT {
public:
  // The two layouts of R: one precision per value in the first nMeas x featElementDim entries
  // (read by the likelihood models), or one featElementDim x featElementDim block per feature,
  // row by row, in consecutive groups of featElementDim^2 entries (read by the Gauss-Newton
  // fusion of a DataFusion parent).
  enum PrecisionLayout { PER_VALUE_PRECISION, BLOCK_PRECISION };

  T_MEAS_FEAT(size_t nMeas, size_t featDim, size_t jacSize, std::vector<size_t>* multiHypos)
      : p0(0.0), pFA(0.0), useMHypos(false), nMeas(0), jacSize(0), featElementDim(0) {
    resizeAll(nMeas, featDim, jacSize, multiHypos);
  }

  // Back to the state of T_MEAS_FEAT(nMeas, featDim, jacSize, multiHypos), keeping the storage
  // of the lists, so that a record reset and refilled at every evaluation allocates nothing.
  void reset(size_t nMeas, size_t featDim, size_t jacSize, std::vector<size_t>* multiHypos) {
    p0 = 0.0;
    pFA = 0.0;
    mSpareRows.clear(Zmh);
    Z.clear();
    H.clear();
    assoc.clear();
    mSpareRows.clear(Emh);
    E.clear();
    mSpareRows.clear(Jac);
    R.clear();
    useMHypos = false;
    this->nMeas = 0;
    this->jacSize = 0;
    featElementDim = 0;
    resizeAll(nMeas, featDim, jacSize, multiHypos);
  }

  void resizeAll(size_t nMeas, size_t featDim, size_t jacSize, std::vector<size_t>* multiHypos) {
    this->nMeas = nMeas;
    featElementDim = featDim;
    this->jacSize = jacSize;
    resizeZ(nMeas, featDim, multiHypos);
    resizeH(nMeas, featDim);
    resizeAssoc(nMeas, featDim);
    resizeE(nMeas, featDim, multiHypos);
    resizeR(nMeas, featDim);
    resizeJac(nMeas, featDim, jacSize);
  }

  void resizeZ(size_t nMeas, size_t featDim, std::vector<size_t>* multiHypos) {
    resizeValues(nMeas, featDim, multiHypos, Z, Zmh);
  }

  void resizeE(size_t nMeas, size_t featDim, std::vector<size_t>* multiHypos) {
    resizeValues(nMeas, featDim, multiHypos, E, Emh);
  }

  void resizeH(size_t nMeas, size_t featDim) {
    this->nMeas = nMeas;
    featElementDim = featDim;
    H.resize(nMeas * featDim, 0.0);
  }

  void resizeAssoc(size_t nMeas, size_t featDim) {
    this->nMeas = nMeas;
    featElementDim = featDim;
    assoc.resize(nMeas * featDim, 1);
  }

  void resizeR(size_t nMeas, size_t featDim) {
    this->nMeas = nMeas;
    featElementDim = featDim;
    R.resize(nMeas * featDim * featDim, 0.0);
  }

  void resizeJac(size_t nMeas, size_t featDim, size_t jacSize) {
    this->nMeas = nMeas;
    featElementDim = featDim;
    this->jacSize = jacSize;
    mSpareRows.resize(Jac, jacSize);
    for (size_t j = 0; j < jacSize; ++j) Jac[j].resize(nMeas * featDim, 0.0);
  }

  // Overwrites the feature count only; no list is resized.
  void setNMeas(size_t n) { nMeas = n; }

  // Gives every value of feature k the precision p, uncorrelated: entries k fd .. k fd + fd - 1
  // of R in the per-value layout, or the block of feature k (p on its diagonal, 0.0 off it) in
  // the block layout, fd being featElementDim. Other entries stay. Throws core::Exception when
  // R has no room for feature k in that layout.
  void setFeaturePrecision(size_t k, double p, PrecisionLayout layout) {
    const size_t fd = featElementDim;
    const size_t stride = layout == BLOCK_PRECISION ? fd * fd : fd;
    if ((k + 1) * stride > R.size())
      throw Exception("T_MEAS_FEAT::setFeaturePrecision(): feature " + std::to_string(k) + " beyond the " +
                      std::to_string(R.size()) + " entries of R (" + std::to_string(fd) + " values per feature)");
    double* out = R.data() + k * stride;
    if (layout == BLOCK_PRECISION) {
      for (size_t a = 0; a < fd; ++a)
        for (size_t b = 0; b < fd; ++b) out[a * fd + b] = a == b ? p : 0.0;
    } else {
      for (size_t a = 0; a < fd; ++a) out[a] = p;
    }
  }

  bool getUseMHypos() const { return useMHypos; }
  size_t getNMeas() const { return nMeas; }
  size_t getFeatElementDim() const { return featElementDim; }
  size_t getJacSize() const { return jacSize; }

  double p0;
  double pFA;
  std::vector<std::vector<double>> Zmh;
  std::vector<double> Z;
  std::vector<double> H;
  std::vector<int> assoc;
  std::vector<std::vector<double>> Emh;
  std::vector<double> E;
  std::vector<std::vector<double>> Jac;
  std::vector<double> R;
  bool useMHypos;
  size_t nMeas;
  size_t jacSize;
  size_t featElementDim;

private:
  // Single-hypothesis values into flat, or per value a list of multiHypos[feature] hypotheses.
  void resizeValues(size_t nMeas, size_t featDim, std::vector<size_t>* multiHypos, std::vector<double>& flat,
                    std::vector<std::vector<double>>& perValue) {
    this->nMeas = nMeas;
    featElementDim = featDim;
    const size_t n = nMeas * featDim;
    if (multiHypos) {
      ZORVEK_ASSERT(multiHypos->size() == nMeas &&
             "ERROR: vector of multiple hypothesis sizes has different length from the number of measurements!");
      flat.clear();
      mSpareRows.resize(perValue, n);
      for (size_t i = 0; i < nMeas; ++i)
        for (size_t k = 0; k < featDim; ++k) perValue[i * featDim + k].resize((*multiHypos)[i], 0.0);
      useMHypos = true;
    } else {
      flat.resize(n, 0.0);
      mSpareRows.clear(perValue);
      useMHypos = false;
    }
  }

  SpareRows mSpareRows;
};

typedef std::vector<boost::shared_ptr<T_MEAS_FEAT>> T_MEAS_FEATPtrVector;

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
