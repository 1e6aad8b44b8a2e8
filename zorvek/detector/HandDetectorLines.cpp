// HandDetector: finger border lines and the correspondences between image and model features.

#include "zorvek/detector/HandDetector.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/cvdata/pose/Pose2DHand.h"
#include "zorvek/detector/DetectorException.h"
#include "zorvek/detector/HandDetectorParts.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"

#include <opencv2/imgproc/imgproc_c.h>

#include <cassert>
#include <cmath>

namespace zorvek {
namespace detector {

using handparts::homogeneous;
using handparts::IplImagePtr;
using handparts::kPi;

namespace {

// Turns image edges into straight lines, ties them to the fingers, and pairs the resulting image
// features with points of the model. detectLines fills two parallel lists, one line and two drawn
// points per entry, and associateLinesToFingers picks a left and a right line for a finger by
// signed distance. findBodyCorrespondences projects the model with the current pose and stores
// nearest model point indices in the fingers; buildCorrespondences reads those indices from
// mModelFingers, so they must be filled before it runs. A line is a homogeneous 3-vector with unit
// normal, which makes its dot product with (x, y, 1) a distance in pixels.
double dot3(const math::Vector3& a, const math::Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

// Appends to both lists in step: line i owns linePoints[2 * i] and linePoints[2 * i + 1], an
// indexing findBodyCorrespondences depends on. Method 1 yields segments with their real end
// points, any other value yields unbounded lines. A null contour leaves the lists as they are.
void HandDetector::detectLines(core::cvdata::Image&, std::vector<CvPoint>& linePoints,
                               std::vector<math::Vector3>& lines, CvSeq* contour, double R, int method) {
  if (contour == nullptr) return;
  cvClearMemStorage(mLineStorage.get());
  const CvSize size = cvGetSize(mMaskImage->iplImage());
  {
    IplImagePtr colour(cvCreateImage(size, IPL_DEPTH_8U, 3));
    IplImagePtr grey(cvCreateImage(size, IPL_DEPTH_8U, 1));
    cvSmooth(mSmoothImage->iplImage(), colour.get(), CV_GAUSSIAN, 5, 5);
    cvCvtColor(colour.get(), grey.get(), CV_BGR2GRAY);  // true luminance of the BGR frame
    cvCanny(grey.get(), mEdgeImage->iplImage(), 30, 80, 3);
  }
  const CvRect b = cvBoundingRect(contour, 0);
  // Hough now sees only the edges in the contour's box, but reports coordinates relative to that
  // box, hence the b.x and b.y added below. The region must be reset at the end because mEdgeImage
  // outlives this call.
  cvSetImageROI(mEdgeImage->iplImage(), b);
  if (method == 1) {
    // Length limits scale with the palm: R = 50 asks for segments of at least 10 pixels and
    // bridges gaps of up to 25.
    CvSeq* segs = cvHoughLines2(mEdgeImage->iplImage(), mLineStorage.get(), CV_HOUGH_PROBABILISTIC, 1, kPi / 180.0, 20,
                                static_cast<int>(0.2 * R), static_cast<int>(0.5 * R));
    for (int i = 0; segs && i < segs->total; ++i) {
      const CvPoint* seg = reinterpret_cast<CvPoint*>(cvGetSeqElem(segs, i));
      const CvPoint p1 = cvPoint(seg[0].x + b.x, seg[0].y + b.y), p2 = cvPoint(seg[1].x + b.x, seg[1].y + b.y);
      // The cross product of two homogeneous points is the line through them. For (10, 0) and (10,
      // 20) it is (-20, 0, 200), which scaling and the sign flip below turn into (1, 0, -10); a
      // tip at (14, 5) then has distance +4.
      math::Vector3 l = homogeneous(p1).cross(homogeneous(p2));
      const double n = std::hypot(l[0], l[1]);
      // Coinciding end points give a zero normal, which cannot be scaled.
      if (!(n > 0.0)) continue;
      l *= 1.0 / n;
      // A positive first component makes distances positive to the right of the line, so a
      // finger's left border shows up with a positive sign. Horizontal lines are made positive
      // towards larger y. associateLinesToFingers tells left from right by this sign alone.
      if (l[0] < 0.0 || (l[0] == 0.0 && l[1] < 0.0)) l *= -1.0;
      lines.push_back(l);
      linePoints.push_back(p1);
      linePoints.push_back(p2);
    }
  } else {
    CvSeq* found = cvHoughLines2(mEdgeImage->iplImage(), mLineStorage.get(), CV_HOUGH_STANDARD, 1, 2.0 * kPi / 180.0,
                                 std::max(1, static_cast<int>(0.3 * R)), 0, 0);
    for (int i = 0; found && i < found->total; ++i) {
      const float* rt = reinterpret_cast<float*>(cvGetSeqElem(found, i));
      const double nx = std::cos(rt[1]), ny = std::sin(rt[1]);
      // (fx, fy) is the foot of the perpendicular from the box's corner, moved into full image
      // coordinates. The line's offset has to be recomputed from it, since rt[0] is measured from
      // the box's corner and not from the image origin.
      const double fx = b.x + rt[0] * nx, fy = b.y + rt[0] * ny;
      math::Vector3 l(nx, ny, -(nx * fx + ny * fy));
      if (l[0] < 0.0) l *= -1.0;
      lines.push_back(l);
      // An unbounded line has no ends, so two points 1000 pixels either side of the foot stand in
      // for them; they may lie outside the image.
      linePoints.push_back(cvPoint(cvRound(fx - 1000 * ny), cvRound(fy + 1000 * nx)));
      linePoints.push_back(cvPoint(cvRound(fx + 1000 * ny), cvRound(fy - 1000 * nx)));
    }
  }
  cvResetImageROI(mEdgeImage->iplImage());
}

// Works in two passes: first parallel line pairs that enclose the tip, then single lines for sides
// still open. Fingers are judged independently, so one line may serve several of them. Line
// indices refer to positions in lines, which must therefore keep its order afterwards.
void HandDetector::associateLinesToFingers(std::vector<Finger>& fingers, double R, std::vector<math::Vector3>& lines,
                                           std::vector<CvPoint>&) {
  const double dMin = 1e-8 * R, dMax = 0.4 * R, dValley = 0.7 * R;
  std::vector<std::pair<int, int>> pairs;
  // With unit normals the dot product is the cosine of the angle between two lines, so this bound
  // accepts pairs up to about 13 degrees apart. The absolute value makes the test independent of
  // the normals' signs.
  for (size_t i = 0; i < lines.size(); ++i)
    for (size_t l = i + 1; l < lines.size(); ++l)
      if (1.0 - std::fabs(lines[i][0] * lines[l][0] + lines[i][1] * lines[l][1]) < 0.02617993877991494)
        pairs.push_back({static_cast<int>(i), static_cast<int>(l)});
  // Lines practically through the tip are rejected as well as distant ones, because a border has
  // to lie clearly on one side. With R = 50 the upper limit is 20 pixels.
  auto within = [&](double r) { return dMin <= std::fabs(r) && std::fabs(r) <= dMax; };

  for (Finger& f : fingers) {
    for (const auto& pq : pairs) {
      const double r = dot3(lines[pq.first], f.tip), t = dot3(lines[pq.second], f.tip);
      // Opposite signs mean that the tip lies between the two lines.
      if (!within(r) || !within(t) || (r > 0) == (t > 0)) continue;
      const int left = r > 0 ? pq.first : pq.second, right = r > 0 ? pq.second : pq.first;
      const double dl = r > 0 ? r : t, dr = r > 0 ? t : r;
      // The narrowest enclosing pair wins: distances 6 and -7 (sum 13) replace 9 and -8 (sum 17).
      // On equal sums the earlier pair stays.
      if (!(std::fabs(dl) + std::fabs(dr) < std::fabs(f.leftLineDist) + std::fabs(f.rightLineDist))) continue;
      // A missing valley gets a huge distance as a marker and is not tested; an existing one must
      // lie within 0.7 R of the line on its side.
      const double vl = f.hasLeftValley ? dot3(lines[left], f.leftValley) : 1e9;
      const double vr = f.hasRightValley ? dot3(lines[right], f.rightValley) : 1e9;
      if (f.hasLeftValley && std::fabs(vl) > dValley) continue;
      if (f.hasRightValley && std::fabs(vr) > dValley) continue;
      f.leftLineIdx = left;
      f.rightLineIdx = right;
      f.leftLineDist = dl;
      f.rightLineDist = dr;
      f.leftValleyLineDist = vl;
      f.rightValleyLineDist = vr;
    }
  }
  // Without a partner line as evidence, a single line is accepted only if the finger has a valley
  // on that side and the line passes near it. Sides settled by a pair are left alone.
  for (Finger& f : fingers) {
    for (size_t n = 0; n < lines.size(); ++n) {
      const double r = dot3(lines[n], f.tip);
      if (!within(r)) continue;
      if (r > 0 && f.hasLeftValley && f.leftLineIdx == -1) {
        const double v = dot3(lines[n], f.leftValley);
        if (std::fabs(v) < dValley && std::fabs(v) < std::fabs(f.leftValleyLineDist)) {
          f.leftLineIdx = static_cast<int>(n);
          f.leftLineDist = r;
          f.leftValleyLineDist = v;
        }
      } else if (r <= 0 && f.hasRightValley && f.rightLineIdx == -1) {
        const double v = dot3(lines[n], f.rightValley);
        if (std::fabs(v) < dValley && std::fabs(v) < std::fabs(f.rightValleyLineDist)) {
          f.rightLineIdx = static_cast<int>(n);
          f.rightLineDist = r;
          f.rightValleyLineDist = v;
        }
      }
    }
  }
}

// Appends one model point index per image point, in the order of points. When no model point
// qualifies, index 0 is stored, so the entry count still matches.
void HandDetector::findModelPoints(const std::vector<CvPoint>& points, const std::vector<bool>& isTip) {
  // Tips on the fingers, valleys on the palm (hand pose), any point otherwise.
  const core::cvdata::ShapeAppearance* shape = mObjectModels[0]->getShapeApp();
  const bool handPose = mHandModel[0]->state(0)->pose()->type() == core::cvdata::Pose2DHand::TYPE;
  const std::vector<core::cvdata::ShapeAppearance::Point>& mp = shape->modelPoints();
  if (mp.empty()) throw DetectorException("HandDetector::HandDetector(): the model's shape has no model points");
  for (size_t k = 0; k < points.size(); ++k) {
    int best = 0;
    double bestDist = 1e8;
    for (size_t i = 0; i < mp.size(); ++i) {
      if (handPose && ((isTip[k] && mp[i].link == 0) || (!isTip[k] && mp[i].link != 0))) continue;
      double u, v;
      projectModelPoint(static_cast<int>(i), mCamIdx, u, v);
      const double dist = std::hypot(u - points[k].x, v - points[k].y);
      if (dist < bestDist) {
        bestDist = dist;
        best = static_cast<int>(i);
      }
    }
    mModelPoints.push_back(best);
  }
}

void HandDetector::projectModelPoint(int idx, int cam, double& u, double& v) {
  const core::cvdata::ShapeAppearance::Point& p = mObjectModels[0]->getShapeApp()->modelPoints()[idx];
  core::cvdata::Pose& pose = *mHandModel[0]->state(0)->pose();
  const double xyz[3] = {p.point[0], p.point[1], p.point[2]};
  double uv[2];
  mWarp->warpPoint(pose, xyz, uv, nullptr, nullptr, cam, p.link);
  u = uv[0];
  v = uv[1];
}

// Expects fingers in hand order, as finger j is matched only with model points of link j + 1,
// while valleys are matched with link 0. An index keeps its former value when no candidate is
// found.
void HandDetector::findBodyCorrespondences(double, std::vector<Finger>& fingers, std::vector<math::Vector3>&,
                                           std::vector<std::vector<math::Vector3>>&,
                                           std::vector<std::vector<math::Vector3>>&) {
  const std::vector<core::cvdata::ShapeAppearance::Point>& mp = mObjectModels[0]->getShapeApp()->modelPoints();
  std::vector<double> u(mp.size()), v(mp.size());
  // Projecting every model point once up front lets all searches below reuse the results.
  for (size_t i = 0; i < mp.size(); ++i) projectModelPoint(static_cast<int>(i), mCamIdx, u[i], v[i]);
  auto nearest = [&](double x, double y, int link, bool anyFinger, int& idx, double& best) {
    for (size_t i = 0; i < mp.size(); ++i) {
      const bool ok = anyFinger ? mp[i].link != 0 : static_cast<int>(mp[i].link) == link;
      if (!ok) continue;
      const double dist = std::hypot(u[i] - x, v[i] - y);
      if (dist < best) {
        best = dist;
        idx = static_cast<int>(i);
      }
    }
  };
  for (size_t j = 0; j < fingers.size(); ++j) {
    Finger& f = fingers[j];
    // Slot 0 is the tip, 1 and 2 the left and right valley, 3 to 6 the line ends. The second end
    // of the right line (side 1, e 1) uses slot 6 and modelLinePointIdx[3].
    double best[7] = {1e6, 1e6, 1e6, 1e6, 1e6, 1e6, 1e6};
    if (f.hasTip) nearest(f.tip[0], f.tip[1], static_cast<int>(j) + 1, false, f.modelTipIdx, best[0]);
    if (f.hasLeftValley) nearest(f.leftValley[0], f.leftValley[1], 0, false, f.modelLeftValleyIdx, best[1]);
    if (f.hasRightValley) nearest(f.rightValley[0], f.rightValley[1], 0, false, f.modelRightValleyIdx, best[2]);
    for (int side = 0; side < 2; ++side) {
      const int line = side == 0 ? f.leftLineIdx : f.rightLineIdx;
      if (line == -1) continue;
      for (int e = 0; e < 2; ++e) {
        const CvPoint& p = mModelLinePoints[2 * line + e];
        nearest(p.x, p.y, 0, true, f.modelLinePointIdx[2 * side + e], best[3 + 2 * side + e]);
      }
    }
  }
}

// Pairs hand[s] with mModelFingers[s] purely by position, so both must be in the same hand order.
void HandDetector::buildCorrespondences(std::vector<Finger>& hand, std::vector<math::Vector3>& lines,
                                        Correspondences& out) {
  assert(hand.size() == 5 && "The number of fingers given for computation is not 5");
  const std::vector<core::cvdata::ShapeAppearance::Point>& mp = mObjectModels[0]->getShapeApp()->modelPoints();
  struct LinePair {
    int a, b;
    math::Vector3 line;
    int link;
  };
  std::vector<std::vector<double>> pts;  // X, Y, Z, x, y, link
  std::vector<LinePair> lns;
  out.palmPairs = 0;
  // A negative link means the model point's own link. The result tells whether a pair was added,
  // so that palmPairs counts only valleys really in the list.
  auto addPoint = [&](int idx, const math::Vector3& img, int link) {
    if (idx < 0 || static_cast<size_t>(idx) >= mp.size()) return false;
    const double l = link < 0 ? static_cast<double>(mp[idx].link) : link;
    pts.push_back({mp[idx].point[0], mp[idx].point[1], mp[idx].point[2], img[0], img[1], l});
    return true;
  };
  auto addLine = [&](int a, int b, int lineIdx, int link) {
    if (a < 0 || b < 0 || static_cast<size_t>(a) >= mp.size() || static_cast<size_t>(b) >= mp.size() ||
        lineIdx < 0 || static_cast<size_t>(lineIdx) >= lines.size())
      return;
    lns.push_back({a, b, lines[lineIdx], link});
  };
  for (size_t s = 0; s < 5 && s < mModelFingers.size(); ++s) {
    const Finger& F = hand[s];
    const Finger& M = mModelFingers[s];
    if (F.hasTip && M.hasTip) addPoint(M.modelTipIdx, F.tip, -1);
    if (F.leftDeepGap && M.hasLeftValley) {
      // The right valley of the finger before is the same point: it is in the list already.
      const bool shared = s > 0 && hand[s - 1].rightDeepGap && mModelFingers[s - 1].hasRightValley &&
                          hand[s - 1].rightValley[0] == F.leftValley[0] &&
                          hand[s - 1].rightValley[1] == F.leftValley[1] &&
                          hand[s - 1].rightValley[2] == F.leftValley[2];
      if (!shared && addPoint(M.modelLeftValleyIdx, F.leftValley, 0)) ++out.palmPairs;
    }
    if (F.rightDeepGap && M.hasRightValley && addPoint(M.modelRightValleyIdx, F.rightValley, -1)) ++out.palmPairs;
    if (F.leftLineIdx != -1 && M.leftLineIdx != -1)
      addLine(M.modelLinePointIdx[0], M.modelLinePointIdx[1], F.leftLineIdx, static_cast<int>(s) + 1);
    if (F.rightLineIdx != -1 && M.rightLineIdx != -1)
      addLine(M.modelLinePointIdx[2], M.modelLinePointIdx[3], F.rightLineIdx, static_cast<int>(s) + 1);
  }
  // The model origin is paired with the palm centre on link 0. This keeps the point list from
  // being empty, but it is not counted in palmPairs.
  pts.push_back({0.0, 0.0, 0.0, mPalmCentre[0], mPalmCentre[1], 0.0});

  const unsigned n = static_cast<unsigned>(pts.size()), m = static_cast<unsigned>(lns.size());
  out.P3.resize(3, n);
  out.P2.resize(2, n);
  out.pointLinks.resize(n);
  for (unsigned j = 0; j < n; ++j) {
    for (unsigned r = 0; r < 3; ++r) out.P3(r, j) = pts[j][r];
    out.P2(0, j) = pts[j][3];
    out.P2(1, j) = pts[j][4];
    out.pointLinks[j] = pts[j][5];
  }
  out.L3.resize(3, 2 * m);
  out.Limg.resize(3, m);
  out.lineLinks.resize(m);
  for (unsigned i = 0; i < m; ++i) {
    for (unsigned r = 0; r < 3; ++r) {
      out.L3(r, 2 * i) = mp[lns[i].a].point[r];
      out.L3(r, 2 * i + 1) = mp[lns[i].b].point[r];
      out.Limg(r, i) = lns[i].line[r];
    }
    out.lineLinks[i] = lns[i].link;
  }
}
}  // namespace detector
}  // namespace zorvek
