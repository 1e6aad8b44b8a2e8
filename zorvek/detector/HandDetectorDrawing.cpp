// HandDetector: the keyboard pose mode and the debug drawings.

#include "zorvek/detector/HandDetector.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/detector/DetectorException.h"
#include "zorvek/detector/HandDetectorParts.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/output/Output.h"

#include <opencv2/core/core_c.h>
#include <opencv2/highgui/highgui_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include <cmath>
#include <iostream>
#include <sstream>

namespace zorvek {
namespace detector {

using handparts::kDetectionWindow;
using handparts::kPi;

namespace {
// Both correspondence drawings show their picture in this one window, so the later call replaces
// the earlier picture.
const char* const kCorrespondenceWindow = "Correspondences";
}  // namespace

// ---- the keyboard pose mode ----

void HandDetector::runManualMode(models::TargetPtrVector& out) {
  // The new target is appended, so out.back() is the one edited here and earlier targets stay
  // untouched.
  mObjectModels[0]->addNewTargets(1, out);
  const boost::shared_ptr<models::Target> target = out.back();
  core::cvdata::Pose& pose = *target->state(0)->pose();
  math::Vector p(pose.dimension());
  // Only a nine-element pose gets a prepared start. Elements 0, 2 and 3 are taken as they are; the
  // others are multiplied by 180 / kPi, so -0.225 becomes about -12.89.
  if (pose.dimension() == 9) {
    const double init[9] = {47.0, -0.225, 35.625, 125.4, -0.075, -0.0375, 0.1875, 0.46875, 0.76875};
    p[0] = init[0];
    p[2] = init[2];
    p[3] = init[3];
    for (int i : {1, 4, 5, 6, 7, 8}) p[i] = init[i] * 180.0 / kPi;
  }
  pose.setData(p);
  mWarp->warpUpdate(*target->stateVec(), -1);
  double s = 1.0;
  const bool show = core::util::DebugDisplay::showWindows();
  if (show) cvNamedWindow(kDetectionWindow, 1);
  for (;;) {
    // Each pass draws on a fresh clone of the smoothed frame; drawing into mSmoothImage itself
    // would pile up the poses of all passes.
    std::unique_ptr<core::cvdata::Image> copy(mSmoothImage->clone());
    // A key source that was set takes precedence over the window. With neither, the space ends the
    // loop in its first pass and the target keeps its start pose.
    const int key = mKeys ? mKeys() : (show ? cvWaitKey(0) : ' ');
    // Leaving before setData is harmless, because the space changes nothing in p and the target
    // already holds the pose of the pass before.
    if (handleKey(key, p, s)) break;
    pose.setData(p);
    pose.refresh();
    mWarp->warpUpdate(*target->stateVec(), -1);
    output::Output::drawPose(*copy, mObjectModels[0]->getShapeApp(), mWarp, pose, 2, cvScalar(0, 0, 255, 0), true,
                             true, mCamIdx);
    if (show) cvShowImage(kDetectionWindow, copy->iplImage());
  }
}

bool HandDetector::handleKey(int key, math::Vector& p, double& s) {
  // Key codes can carry modifier bits above the low byte, so these are cut off before the
  // comparison.
  const char c = static_cast<char>(key & 0xff);
  if (c == ' ') return true;
  // The step factor belongs to the caller and lasts across key presses. It starts at 1, a change
  // of 0.3 per letter; one '+' makes that 0.6, one '-' from the start 0.15.
  if (c == '+') s *= 2.0;
  if (c == '-') s *= 0.5;
  // Capital letters raise an element and small ones lower it: 'B' adds to p[1], 'b' subtracts from
  // it. The two ranges lie 32 codes apart, so they stay separate for up to 32 elements; a pose of
  // 20 uses A to T.
  for (unsigned j = 0; j < p.dimension(); ++j) {
    if (c == static_cast<char>('A' + j)) {
      p[j] += 0.3 * s;
      std::cout << "pose[" << j << "] = " << p[j] << std::endl;
    } else if (c == static_cast<char>('a' + j)) {
      p[j] -= 0.3 * s;
      std::cout << "pose[" << j << "] = " << p[j] << std::endl;
    }
  }
  return false;
}

// ---- debug drawings ----

void HandDetector::drawLineWithColor(core::cvdata::Image& image, math::Vector3& line, CvScalar colour) {
  if (std::fabs(line[0]) < 1e-12) return;  // parallel to the rows: no point on row 0
  const double h = image.height();
  // Solves a * x + b * y + c = 0 for x on row 0 and on row h. For (0.6, 0.8, -300) and a height of
  // 480 this gives x = 500 and x = -140; an end outside the image is fine, since cvLine clips.
  const CvPoint a = cvPoint(cvRound(-line[2] / line[0]), 0);
  const CvPoint b = cvPoint(cvRound(-(line[2] + line[1] * h) / line[0]), static_cast<int>(h));
  cvLine(image.iplImage(), a, b, colour, 1, 16, 0);
}

void HandDetector::drawLinesIntoImage(core::cvdata::Image& image, std::vector<math::Vector3>& lines,
                                      std::vector<CvPoint>* points) {
  if (points) {
    // Points are taken in pairs, one segment each. Testing i + 1 skips an unpaired last point and
    // copes with an empty list.
    for (size_t i = 0; i + 1 < points->size(); i += 2)
      cvLine(image.iplImage(), (*points)[i], (*points)[i + 1], cvScalar(0, 0, 255, 0), 1, 8, 0);
  } else {
    for (math::Vector3& l : lines) drawLineWithColor(image, l, cvScalar(0, 0, 255, 0));
  }
}

void HandDetector::drawResultIntoImage(core::cvdata::Image& image, math::Matrix& P3, math::Matrix& P2,
                                       math::Vector& links) {
  // The pose drawn is the detector's own hypothesis 0, so the picture shows whatever pose was last
  // stored in mHandModel.
  core::cvdata::Pose& pose = *mHandModel[0]->state(0)->pose();
  output::Output::drawPose(image, mObjectModels[0]->getShapeApp(), mWarp, pose, 3, cvScalar(0, 0, 255, 0), true,
                           true, mCamIdx);
  for (unsigned k = 0; k < P3.cols() && k < P2.cols(); ++k) {
    const double xyz[3] = {P3(0, k), P3(1, k), P3(2, k)};
    double uv[2];
    // A links vector shorter than the point columns is accepted: the missing entries count as link
    // 0.
    const double id = k < links.dimension() ? links[k] : 0.0;
    // The id is checked as a double, before the cast below could cut off a fraction. When this
    // throws, the pose and the earlier columns are already drawn into the image.
    if (!core::cvdata::Pose::isLinkIndex(id, pose.links())) {
      std::ostringstream msg;
      msg << "HandDetector::drawResultIntoImage(): link id " << id << " of column " << k << " is no link of the pose";
      throw DetectorException(msg.str());
    }
    const int link = static_cast<int>(id);
    mWarp->warpPoint(pose, xyz, uv, nullptr, nullptr, mCamIdx, link);
    const CvPoint model = cvPoint(cvRound(uv[0]), cvRound(uv[1])), img = cvPoint(cvRound(P2(0, k)), cvRound(P2(1, k)));
    // The large red circle is the projected model point and the small yellow one the measured
    // point; the red line joining them shows the remaining error of that pair.
    cvCircle(image.iplImage(), model, 5, cvScalar(0, 0, 255, 0), 1, 8, 0);
    cvCircle(image.iplImage(), img, 3, cvScalar(0, 255, 255, 0), 1, 8, 0);
    cvLine(image.iplImage(), model, img, cvScalar(0, 0, 255, 0), 2, 8, 0);
  }
}

void HandDetector::drawCorrespondences(core::cvdata::Image& image, math::Matrix& P3, math::Matrix& P2, math::Matrix&,
                                       math::Matrix&, math::Vector& pointLinks, math::Vector&) {
  // Only the point pairs are drawn; the line matrices and their links are accepted but not used.
  // The image is changed even where no window can be shown.
  drawResultIntoImage(image, P3, P2, pointLinks);
  if (core::util::DebugDisplay::showWindows()) {
    cvNamedWindow(kCorrespondenceWindow, 1);
    cvShowImage(kCorrespondenceWindow, image.iplImage());
  }
}

void HandDetector::drawFingerCorrespondences(core::cvdata::Image& image, std::vector<Finger>& imageFingers,
                                             std::vector<Finger>& modelFingers, std::vector<math::Vector3>& lines) {
  const CvScalar palette[10] = {cvScalar(255, 0, 0),   cvScalar(0, 255, 0),   cvScalar(0, 0, 255),
                                cvScalar(255, 255, 0), cvScalar(255, 0, 255), cvScalar(0, 255, 255),
                                cvScalar(128, 0, 255), cvScalar(255, 128, 0), cvScalar(0, 128, 255),
                                cvScalar(128, 255, 0)};
  const int W = image.width(), H = image.height();
  // The input goes to the upper left quarter and the model rendering to the upper right. The lower
  // half has no picture, but border lines run on into it because they are drawn over the
  // composite's full height.
  core::cvdata::Image composite(2 * W, 2 * H, 2, 8);
  cvSetZero(composite.iplImage());
  IplImage* c = composite.iplImage();
  // cvCopy and cvCvtColor need equal sizes, so the region limits the target to one quarter. It
  // must be reset afterwards, or the circles and lines would be placed relative to that quarter.
  cvSetImageROI(c, cvRect(0, 0, W, H));
  if (image.iplImage()->nChannels == 3) {
    cvCopy(image.iplImage(), c);
  } else {
    cvCvtColor(image.iplImage(), c, CV_GRAY2BGR);
  }
  cvResetImageROI(c);
  // A rendering larger than the input would not fit its quarter and is left out; the model fingers
  // are still drawn there.
  if (mModelImage->width() <= W && mModelImage->height() <= H) {
    cvSetImageROI(c, cvRect(W, 0, mModelImage->width(), mModelImage->height()));
    cvCvtColor(mModelImage->iplImage(), c, CV_GRAY2BGR);
    cvResetImageROI(c);
  }
  auto drawHand = [&](std::vector<Finger>& fingers, std::vector<math::Vector3>& ls, int dx) {
    for (size_t k = 0; k < fingers.size(); ++k) {
      // Colours follow the position in the list, so fingers with the same index in both hands
      // match; they repeat after ten.
      const CvScalar col = palette[k % 10];
      const Finger& f = fingers[k];
      if (f.hasTip) cvCircle(c, cvPoint(cvRound(f.tip[0]) + dx, cvRound(f.tip[1])), 4, col, 1, 8, 0);
      if (f.hasLeftValley) cvCircle(c, cvPoint(cvRound(f.leftValley[0]) + dx, cvRound(f.leftValley[1])), 4, col, 1, 8, 0);
      if (f.hasRightValley)
        cvCircle(c, cvPoint(cvRound(f.rightValley[0]) + dx, cvRound(f.rightValley[1])), 4, col, 1, 8, 0);
      for (int idx : {f.leftLineIdx, f.rightLineIdx}) {
        // Skips lines never assigned (-1) as well as indices beyond the list. The negative test
        // must come before the cast, which is only meaningful for values from 0 up.
        if (idx < 0 || static_cast<size_t>(idx) >= ls.size()) continue;
        // The line in the composite's coordinates: shifted right by dx.
        math::Vector3 l(ls[idx][0], ls[idx][1], ls[idx][2] - ls[idx][0] * dx);
        // With dx = 640 the line x = 100, that is (1, 0, -100), becomes (1, 0, -740) and appears
        // at x = 740.
        drawLineWithColor(composite, l, col);
      }
    }
  };
  drawHand(imageFingers, lines, 0);
  // Model fingers hold indices into mModelLines, image fingers into the caller's lines, so each
  // hand must be drawn with its own list.
  drawHand(modelFingers, mModelLines, W);
  if (core::util::DebugDisplay::showWindows()) {
    cvNamedWindow(kCorrespondenceWindow, 1);
    cvShowImage(kCorrespondenceWindow, c);
  }
}

}  // namespace detector
}  // namespace zorvek
