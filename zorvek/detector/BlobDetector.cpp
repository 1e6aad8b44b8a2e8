/*
 * Finds blobs in an image and adds one new target per blob, posed to match the blob's ellipse.
 * detect() first blacks out the known targets in a copy of the image, so that they are not found
 * again, then runs the blob finder on that copy. Optionally it draws the blobs into a debug image,
 * and finally it turns centre, axes and angle into pose values. New targets are made from the last
 * object model.
 */
#include "zorvek/detector/BlobDetector.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Blobs.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/detector/DetectorException.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"

#include <opencv2/imgproc/imgproc_c.h>

#include <cassert>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>

namespace zorvek {
namespace detector {

using core::cvdata::Blobs;
using core::cvdata::Image;

BlobDetector::BlobDetector(modelprojection::Warp* warp, int camIdx, std::vector<models::ObjModel*>& objectModels)
    : Detector(objectModels), core::util::ParameterContainer(), mWarp(warp), mCamIdx(camIdx), mBlobFinder() {
  // Under the rules of Moments::findBlobs(), the defaults of -1 keep blobs of every size and count
  // every non-zero pixel as foreground.
  addParameter<int>(blobFinderInt, -1);
  addParameter<double>(blobFinderReal, -1.0);
}

BlobDetector::~BlobDetector() = default;

void BlobDetector::init() { clearParameterStatus(); }

void BlobDetector::detect(const Image& image, const models::TargetPtrVector& in, models::TargetPtrVector& out,
                          Image* debugImage, std::vector<CvRect>* rects) {
  // The rectangles are filled only together with the debug image; without one, a given list stays
  // as it was.
  if (debugImage != nullptr && rects == nullptr)
    throw DetectorException("BlobDetector::detect(): a debug image needs a rectangle list");
  if (mWarp == nullptr && !in.empty())
    throw DetectorException("BlobDetector::detect(): " + std::to_string(in.size()) + " known targets and no Warp");
  std::unique_ptr<Image> copy(image.clone());

  // Known targets hide their screen boxes from the blob finder.
  for (const auto& target : in) {
    double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
    mWarp->getScreenBoundingLimits(target->outputState(), *target->objModel(), x, y, w, h, 0, 0);
    // Thickness -1 fills the box; black is never above the threshold, so the covered pixels become
    // background.
    cvRectangle(copy->iplImage(), cvPoint(cvRound(x), cvRound(y)), cvPoint(cvRound(x + w), cvRound(y + h)),
                cvScalar(0, 0, 0, 0), -1, 8);
  }

  Blobs blobs;
  mBlobFinder.findBlobs(*copy, blobs, getParameter<int>(blobFinderInt), getParameter<double>(blobFinderReal));
  std::cout << "FOUND " << blobs.size() << " blobs" << std::endl;

  if (debugImage != nullptr) {
    for (const Blobs::BlobInfo& blob : blobs.blobs()) {
      rects->push_back(blob.getBoundingRect());
      const CvPoint centre = cvPoint(static_cast<int>(blob.getX()), static_cast<int>(blob.getY()));
      cvCircle(debugImage->iplImage(), centre, 2, cvScalar(0, 0, 255, 0), -1, 8);
      // cvEllipse turns clockwise as seen in the image; blob angles run counter-clockwise.
      cvEllipse(debugImage->iplImage(), centre,
                cvSize(static_cast<int>(blob.getMajorAxis()), static_cast<int>(blob.getMinorAxis())), -blob.getAngle(),
                0, 360, cvScalar(0, 255, 255, 0), 2, 8);
      std::cout << std::endl
                << "Position X: " << centre.x << std::endl
                << "Position Y: " << centre.y << std::endl;
    }
  }

  for (const Blobs::BlobInfo& blob : blobs.blobs()) {
    double W = image.width();
    double H = image.height();
    assert(mObjectModels.size() > 0 && "mObjectModels.size() > 0");
    // Checked before addNewTargets(), so out does not gain a target whose extents cannot be asked
    // for.
    if (mObjectModels.back()->getShapeApp() == nullptr)
      throw DetectorException("BlobDetector::detect(): the object model of the new targets has no shape");
    mObjectModels.back()->addNewTargets(1, out);
    const boost::shared_ptr<models::Target>& target = out.back();
    std::cout << "adding new target, ID=" << target->getTargetId() << std::endl;

    core::cvdata::Pose& pose = *target->outputState()->pose();
    // Positions are measured from the image centre: in an image 640 wide, a blob at x = 400 gets
    // 80. This must happen while W and H still hold the image size.
    pose.setX(blob.getX() - W / 2.0);
    pose.setY(blob.getY() - H / 2.0);
    // Model extents along its x and y axes.
    double sizeZ = 0.0, radius = 0.0;
    // From here W and H hold the model's extents instead, which is why they are set afresh for
    // each blob.
    target->objModel()->getShapeApp()->getShapeBoundingLimits(W, H, sizeZ, radius, 0);
    // The blob axes are half lengths, hence the factor 2: a major axis of 50 on a model 100 wide
    // gives scale 1.
    const double scaleX = 2.0 * blob.getMajorAxis() / W;
    const double scaleY = 2.0 * blob.getMinorAxis() / H;
    // The pose stores scale as an exponent of 1.01: scale 1 becomes 0, scale 2 about 69.7, and
    // scales below 1 turn negative.
    pose.setScaleExpX(std::log(scaleX) / std::log(1.01));
    pose.setScaleExpY(std::log(scaleY) / std::log(1.01));
    std::cout << "scale X " << scaleX << std::endl << "scale Y " << scaleY << std::endl;
    pose.setAngle(blob.getAngle());
  }
}

}  // namespace detector
}  // namespace zorvek
