/*
 * Carries a pixel-level result as shared images plus scalar counters and a scalar residual.
 * Construction allocates the measured and predicted images at once, the residual image on request,
 * and leaves the list of Jacobian images empty. Copying a record copies the pointers, so both
 * records then refer to the same images.
 */
#ifndef ZORVEK_CORE_CVDATA_MEASUREMENT_T_MEAS_PIX_H
#define ZORVEK_CORE_CVDATA_MEASUREMENT_T_MEAS_PIX_H

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Pixel-level measurement of one target: measured, predicted and residual images (shared) with
// the scalar residual and its precision.
class T_MEAS_PIX {
public:
  explicit T_MEAS_PIX(bool useEImage)
      : p0(0.0),
        pFA(0.0),
        zImage(new Image()),
        hImage(new Image()),
        residual(0.0),
        eImage(useEImage ? new Image() : nullptr),
        R(0.0),
        nPixels(0),
        nFalseAlarmPixels(0),
        nMatchedPixels(0),
        nMissedPixels(0),
        measSize(0),
        useEImage(useEImage) {}

  bool getUseEImage() const { return useEImage; }
  size_t getMeasSize() const { return measSize; }
  // Counts the entries of jacImages, so it is 0 until images are added to the list.
  size_t getJacSize() const { return jacImages.size(); }

  double p0;
  double pFA;
  boost::shared_ptr<Image> zImage;
  boost::shared_ptr<Image> hImage;
  double residual;
  // Null when the record was built with useEImage false; test getUseEImage() before dereferencing.
  boost::shared_ptr<Image> eImage;
  std::vector<boost::shared_ptr<Image>> jacImages;
  double R;
  uint32_t nPixels;
  uint32_t nFalseAlarmPixels;
  uint32_t nMatchedPixels;
  uint32_t nMissedPixels;
  size_t measSize;
  bool useEImage;
};

typedef std::vector<boost::shared_ptr<T_MEAS_PIX>> T_MEAS_PIXPtrVector;

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
