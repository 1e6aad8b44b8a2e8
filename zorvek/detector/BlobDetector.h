#ifndef ZORVEK_DETECTOR_BLOBDETECTOR_H
#define ZORVEK_DETECTOR_BLOBDETECTOR_H

#include "zorvek/core/util/ParameterContainer.h"
#include "zorvek/cvprocess/Moments.h"
#include "zorvek/detector/Detector.h"
#include "zorvek/models/Target.h"

#include <opencv2/core/types_c.h>

#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {
class Image;
}
}  // namespace core
namespace modelprojection {
class Warp;
}

namespace detector {

// Turns the blobs of an image (typically a foreground or segmentation mask) into new image-plane
// targets of the last object model: the screen boxes of the known targets (camera 0, link 0) are
// blanked out first, the remaining blobs are found by cvprocess::Moments::findBlobs, and each
// blob's ellipse gives the new target's position (relative to the image centre), scale exponents
// (major and minor axis against the model's x and y extents, base 1.01) and angle (degrees).
//
// Uses no likelihood. Borrows the Warp and the object-model list (see Detector); owns the blob
// finder. Writes its console lines to standard output. One thread.
class BlobDetector : public Detector, public core::util::ParameterContainer {
public:
  // Online parameters, handed to Moments::findBlobs unchanged at every detect: its integer
  // argument (minimum blob area in pixels) and its real argument (foreground threshold).
  static constexpr unsigned int blobFinderInt = 0x10000;   // int, -1
  static constexpr unsigned int blobFinderReal = 0x10001;  // double, -1.0

  BlobDetector(modelprojection::Warp* warp, int camIdx, std::vector<models::ObjModel*>& objectModels);
  ~BlobDetector() override;

  // Clears the parameter status.
  void init() override;

  // Appends one new target per blob of image to out (never emptied; in and out may be the same
  // list). The known targets of in need output states warped for camera 0. The new targets' output
  // states get pose data through setX, setY, setScaleExpX, setScaleExpY and setAngle (an
  // image-plane pose with those degrees of freedom) and are not warped. With a debug image, each
  // blob's bounding rectangle is appended to *rects and its centre and ellipse are drawn into the
  // debug image. image itself is not changed.
  //
  // Throws DetectorException "BlobDetector::detect(): a debug image needs a rectangle list" when
  // debugImage is given and rects is null, and one naming the Warp when in holds targets but the
  // detector was made without a Warp (both before anything is done). A blob found while the
  // object-model list is empty fails the assertion "mObjectModels.size() > 0"; a last object model
  // without shape throws DetectorException before its target is made. Exceptions of the blob
  // finder and the other components pass through.
  void detect(const core::cvdata::Image& image, const models::TargetPtrVector& in, models::TargetPtrVector& out,
              core::cvdata::Image* debugImage, std::vector<CvRect>* rects);

protected:
  modelprojection::Warp* mWarp;
  int mCamIdx;  // stored, not read: the known targets' boxes are taken in camera 0
  cvprocess::Moments mBlobFinder;
};

}  // namespace detector
}  // namespace zorvek

#endif
