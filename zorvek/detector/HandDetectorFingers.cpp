// HandDetector: contour and finger geometry (largest contour, palm, finger candidates from the
// convexity defects, hand order around the palm).

#include "zorvek/detector/HandDetector.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/detector/DetectorException.h"
#include "zorvek/detector/HandDetectorParts.h"

#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace zorvek {
namespace detector {

using handparts::homogeneous;
using handparts::IplImagePtr;

namespace {

// Angle between the directions from c to a and from c to b.
double angleAt(const math::Vector2& c, const math::Vector3& a, const math::Vector3& b) {
  double ux = a[0] - c[0], uy = a[1] - c[1], vx = b[0] - c[0], vy = b[1] - c[1];
  const double nu = std::hypot(ux, uy), nv = std::hypot(vx, vy);
  if (!(nu > 0.0) || !(nv > 0.0)) return 0.0;
  const double d = std::max(-1.0, std::min(1.0, (ux * vx + uy * vy) / (nu * nv)));
  return std::acos(d);
}

// Index of the largest angular gap between consecutive fingers around the centre (the first on
// ties): gap k lies between finger k - 1 and finger k.
int largestGap(const math::Vector2& centre, const std::vector<HandDetector::Finger>& f) {
  int best = 0;
  double bestAngle = -1.0;
  const int n = static_cast<int>(f.size());
  for (int k = 0; k < n; ++k) {
    const double a = angleAt(centre, f[k].tip, f[(k + n - 1) % n].tip);
    if (a > bestAngle) {
      bestAngle = a;
      best = k;
    }
  }
  return best;
}

}  // namespace

CvSeq* HandDetector::findBestContour(core::cvdata::Image& image) {
  if (image.iplImage() == nullptr || image.iplImage()->nChannels != 1 || image.iplImage()->depth != IPL_DEPTH_8U)
    throw DetectorException("HandDetector::findBestContour(): the image is not 8-bit grey");
  cvClearMemStorage(mContourStorage.get());
  mContours = nullptr;
  // The contour search writes into its input.
  IplImagePtr work(cvCloneImage(image.iplImage()));
  cvFindContours(work.get(), mContourStorage.get(), &mContours, sizeof(CvContour), CV_RETR_LIST, CV_CHAIN_APPROX_SIMPLE,
                 cvPoint(0, 0));
  work.reset();
  CvSeq* best = nullptr;
  double bestArea = 0.0;
  for (CvSeq* c = mContours; c != nullptr; c = c->h_next) {
    CvMoments m;
    cvMoments(c, &m);
    if (m.m00 > bestArea) {
      bestArea = m.m00;
      best = c;
    }
  }
  return best;
}

double HandDetector::computePalmRadius(CvSeq* contour) {
  // The contour's box, one pixel larger on every side (within the image): the transform takes
  // nothing outside its region for background, and the silhouette touches the box itself.
  const CvRect box = cvBoundingRect(contour, 0);
  const int x0 = std::max(0, box.x - 1), y0 = std::max(0, box.y - 1);
  const int x1 = std::min(mMaskImage->width(), box.x + box.width + 1);
  const int y1 = std::min(mMaskImage->height(), box.y + box.height + 1);
  const CvRect b = cvRect(x0, y0, x1 - x0, y1 - y0);
  cvSetZero(mDistImage->iplImage());
  cvSetImageROI(mMaskImage->iplImage(), b);
  cvSetImageROI(mDistImage->iplImage(), b);
  cvDistTransform(mMaskImage->iplImage(), mDistImage->iplImage(), CV_DIST_L2, 0, nullptr, nullptr, CV_DIST_LABEL_CCOMP);
  cvResetImageROI(mMaskImage->iplImage());
  cvResetImageROI(mDistImage->iplImage());
  double minV = 0.0, maxV = 0.0;
  CvPoint minL, maxL;
  cvMinMaxLoc(mDistImage->iplImage(), &minV, &maxV, &minL, &maxL, nullptr);
  mPalmCentre = math::Vector2(maxL.x, maxL.y);
  return maxV;
}

void HandDetector::detectFingerTips(CvSeq* contour, double R, std::vector<Finger>& fingers,
                                    std::vector<CvPoint>& points, std::vector<bool>& isTip) {
  if (contour == nullptr || contour->total < 3) return;
  cvClearMemStorage(mDefectStorage.get());
  CvSeq* hull = cvConvexHull2(contour, mDefectStorage.get(), CV_COUNTER_CLOCKWISE, 0);
  CvSeq* defects = cvConvexityDefects(contour, hull, mDefectStorage.get());
  if (defects == nullptr) return;
  const size_t firstPoint = points.size(), firstFinger = fingers.size();
  bool counted = false;
  for (int i = 0; i < defects->total; ++i) {
    const CvConvexityDefect* d = reinterpret_cast<CvConvexityDefect*>(cvGetSeqElem(defects, i));
    const CvPoint s = *d->start, e = *d->end, v = *d->depth_point;
    const double h = d->depth, g = std::hypot(double(s.x - e.x), double(s.y - e.y));
    const bool deep = h > R && g < 4.0 * R;
    const bool shallow = 0.15 * R <= h && h <= R && 0.18 * R <= g && g <= 2.0 * R;
    if (!deep && !shallow) continue;
    bool merged = false;
    if (!points.empty() && counted) {
      CvPoint& q = points.back();
      const float dx = static_cast<float>(q.x - s.x), dy = static_cast<float>(q.y - s.y);
      if (std::sqrt(dx * dx + dy * dy) < static_cast<float>(0.3 * R)) {
        q = cvPoint(static_cast<int>(0.5 * q.x + 0.5 * s.x), static_cast<int>(0.5 * q.y + 0.5 * s.y));
        points.push_back(q);
        isTip.push_back(true);
        Finger& f = fingers.back();
        f.tip = homogeneous(q);
        f.leftValley = homogeneous(v);
        f.hasLeftValley = true;
        f.leftDeepGap = deep;
        merged = true;
      }
    }
    if (!merged) {
      points.push_back(s);
      isTip.push_back(true);
      Finger f;
      f.hasTip = true;
      f.tip = homogeneous(s);
      f.leftValley = homogeneous(v);
      f.hasLeftValley = true;
      f.leftDeepGap = deep;
      fingers.push_back(f);
    }
    Finger f;
    f.hasTip = true;
    f.tip = homogeneous(e);
    f.rightValley = homogeneous(v);
    f.hasRightValley = true;
    f.rightDeepGap = deep;
    fingers.push_back(f);
    points.push_back(v);
    isTip.push_back(false);
    points.push_back(e);
    isTip.push_back(true);
    counted = true;
  }
  // The hull is closed: when the last counting defect ends where the first one started, that
  // is one finger, not two (the contour happened to start inside the run of fingers).
  if (fingers.size() >= firstFinger + 3 && points.size() >= firstPoint + 6) {
    Finger& first = fingers[firstFinger];
    const Finger& last = fingers.back();
    const CvPoint a = points[firstPoint], z = points.back();
    const float dx = static_cast<float>(a.x - z.x), dy = static_cast<float>(a.y - z.y);
    if (!first.hasRightValley && last.hasRightValley && !last.hasLeftValley &&
        std::sqrt(dx * dx + dy * dy) < static_cast<float>(0.3 * R)) {
      const CvPoint mid = cvPoint(static_cast<int>(0.5 * a.x + 0.5 * z.x), static_cast<int>(0.5 * a.y + 0.5 * z.y));
      first.tip = homogeneous(mid);
      first.rightValley = last.rightValley;
      first.hasRightValley = true;
      first.rightDeepGap = last.rightDeepGap;
      points[firstPoint] = mid;
      fingers.pop_back();
      points.pop_back();
      isTip.pop_back();
    }
  }
}

bool HandDetector::associateFingersToHand(std::vector<Finger>& fingers, std::vector<math::Vector3>&,
                                          std::vector<Finger>& hand) {
  if (fingers.size() < 5) {
    std::cout << "less than 5 fingers detected" << std::endl;
    return false;
  }
  if (fingers.size() > 5) {
    std::cout << "more than 5 fingers detected" << std::endl;
    return false;
  }
  const int m = largestGap(mPalmCentre, fingers);
  const int b = m == 0 ? 4 : m - 1;
  hand.clear();
  for (int i = 0; i < 5; ++i) hand.push_back(fingers[((b - i) % 5 + 5) % 5]);
  return true;
}

void HandDetector::orderModelFingers() {
  // Five candidates in the order of the defects; the hand order starts after the largest gap
  // between neighbours, as for the image hand. (When the defect list starts right after that
  // gap, this is the reversed list.)
  std::vector<Finger> five(mModelFingers.begin(), mModelFingers.begin() + 5);
  const int m = largestGap(mPalmCentre, five);
  const int b = m == 0 ? 4 : m - 1;
  for (int i = 0; i < 5; ++i) mModelFingers[i] = five[((b - i) % 5 + 5) % 5];
}

}  // namespace detector
}  // namespace zorvek
