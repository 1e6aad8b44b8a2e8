#ifndef ZORVEK_CORE_CVDATA_MEASUREMENT_T_MEAS_OBJ_H
#define ZORVEK_CORE_CVDATA_MEASUREMENT_T_MEAS_OBJ_H

#include "zorvek/core/cvdata/measurement/SpareRows.h"
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/core/util/Assert.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Object-level measurement of one target: measDim values (typically a pose increment).
// Resizing keeps existing entries and fills new ones with 0.0; R has room for measDim x measDim.
// Rows that the lists of rows (Jac, Zmh, Emh) give up keep their buffers for the next growth.
class T_MEAS_OBJ {
public:
  T_MEAS_OBJ(size_t measDim, size_t jacSize, std::vector<size_t>* multiHypos)
      : useMHypos(false), jacSize(0), measDim(0) {
    resizeAll(measDim, jacSize, multiHypos);
  }

  // Back to the state of T_MEAS_OBJ(measDim, jacSize, multiHypos), keeping the storage of the
  // lists, so that a record reset and refilled at every evaluation allocates nothing.
  void reset(size_t measDim, size_t jacSize, std::vector<size_t>* multiHypos) {
    mSpareRows.clear(Zmh);
    Z.clear();
    H.clear();
    mSpareRows.clear(Emh);
    E.clear();
    mSpareRows.clear(Jac);
    R.clear();
    useMHypos = false;
    this->jacSize = 0;
    this->measDim = 0;
    resizeAll(measDim, jacSize, multiHypos);
  }

  void resizeAll(size_t measDim, size_t jacSize, std::vector<size_t>* multiHypos) {
    this->measDim = measDim;
    this->jacSize = jacSize;
    H.resize(measDim, 0.0);
    R.resize(measDim * measDim, 0.0);
    mSpareRows.resize(Jac, jacSize);
    for (size_t j = 0; j < jacSize; ++j) Jac[j].resize(measDim, 0.0);
    if (multiHypos) {
      ZORVEK_ASSERT(multiHypos->size() == measDim &&
             "ERROR: vector of multiple hypothesis sizes has different length from the number of measurements!");
      mSpareRows.resize(Zmh, measDim);
      mSpareRows.resize(Emh, measDim);
      for (size_t d = 0; d < measDim; ++d) {
        Zmh[d].resize((*multiHypos)[d], 0.0);
        Emh[d].resize((*multiHypos)[d], 0.0);
      }
      Z.clear();
      E.clear();
      useMHypos = true;
    } else {
      Z.resize(measDim, 0.0);
      E.resize(measDim, 0.0);
      mSpareRows.clear(Zmh);
      mSpareRows.clear(Emh);
      useMHypos = false;
    }
  }

  bool getUseMHypos() const { return useMHypos; }
  size_t getMeasDim() const { return measDim; }
  size_t getJacSize() const { return jacSize; }

  std::vector<std::vector<double>> Zmh;
  std::vector<double> Z;
  std::vector<double> H;
  std::vector<std::vector<double>> Emh;
  std::vector<double> E;
  std::vector<std::vector<double>> Jac;
  std::vector<double> R;
  bool useMHypos;
  size_t jacSize;
  size_t measDim;

private:
  SpareRows mSpareRows;
};

typedef std::vector<boost::shared_ptr<T_MEAS_OBJ>> T_MEAS_OBJPtrVector;

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
