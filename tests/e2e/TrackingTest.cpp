#include "TrackingRig.h"

#include "support/GlTest.h"
#include "zorvek/core/util/DebugDisplay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace zorvek {
namespace {

using test::BoxErrors;
using test::Cue;
using test::FrameCache;
using test::TrackingConfig;
using test::TrackingRig;

constexpr int kFrames = 100;
constexpr double kMm = 1e-3;
constexpr double kDeg = 3.141592653589793 / 180.0;

// The band sequence shared by the single-camera runs.
FrameCache& bandFrames() {
  static FrameCache cache([] {
    test::BoxSequence::Options o;
    o.bandWidth = 0.012;
    return o;
  }());
  return cache;
}

void report(const char* name, const BoxErrors& e) {
  cv::Vec3d bias(0, 0, 0);
  for (const cv::Vec3d& d : e.translationError) bias += d / static_cast<double>(e.translationError.size());
  std::printf("%s: translation mean %.3f mm max %.3f mm, rotation mean %.3f deg max %.3f deg; bias x %+.2f y %+.2f z %+.2f mm\n", name,
              e.meanT() / kMm, e.maxT() / kMm, e.meanR() / kDeg, e.maxR() / kDeg, bias[0] / kMm, bias[1] / kMm, bias[2] / kMm);
}

class Tracking : public ::testing::Test {
protected:
  void SetUp() override {
    ZORVEK_SKIP_WITHOUT_DISPLAY();
    core::util::DebugDisplay::setEnabled(false);
  }
};

BoxErrors runOne(FrameCache& frames, std::vector<Cue> cues, bool fusion = true, std::vector<size_t> cameras = {0}) {
  TrackingConfig c;
  c.cues = cues;
  c.fusion = fusion;
  c.cameras = cameras;
  TrackingRig rig(frames, c);
  return rig.run(kFrames)[0];
}

// Bounds of one run: mean and maximum translation (mm) and rotation (degrees) errors.
struct Bounds {
  double meanT, maxT, meanR, maxR;
};

void expectWithin(const BoxErrors& e, const Bounds& b) {
  EXPECT_LT(e.meanT(), b.meanT * kMm);
  EXPECT_LT(e.maxT(), b.maxT * kMm);
  EXPECT_LT(e.meanR(), b.meanR * kDeg);
  EXPECT_LT(e.maxR(), b.maxR * kDeg);
}

// Every bound below is what the run achieves on its 100 frames (the seeded sequence, so the
// same every time) with a margin of about half of it, so that a real loss of accuracy fails while
// changes of a few hundredths of a pixel in the cues do not. The translation error is mostly a
// depth error: depth is the weakly observed direction of one camera (1 mm of depth moves the
// box's silhouette by about 0.17 px).

// Edge search: 0.89 mm mean (1.16 max), 0.07 degrees mean (0.21 max).
TEST_F(Tracking, EdgeSearchUnderFusionIntoKalman) {
  const BoxErrors e = runOne(bandFrames(), {Cue::Edges});
  report("edges, fusion", e);
  expectWithin(e, {1.3, 1.8, 0.11, 0.32});
}

// The same cue straight into the filter at feature level: 0.89 mm (1.15), 0.07 degrees (0.27).
TEST_F(Tracking, EdgeSearchStraightIntoKalman) {
  const BoxErrors e = runOne(bandFrames(), {Cue::Edges}, false);
  report("edges, feature level", e);
  expectWithin(e, {1.3, 1.8, 0.11, 0.4});
}

// Contour CCD: 0.89 mm (1.46), 0.18 degrees (0.43).
TEST_F(Tracking, ContourCcdUnderFusionIntoKalman) {
  const BoxErrors e = runOne(bandFrames(), {Cue::Ccd});
  report("ccd, fusion", e);
  expectWithin(e, {1.35, 2.2, 0.27, 0.65});
}

// Harris keypoints from the first frame at the true pose: 0.49 mm (1.59), 0.16 degrees (0.34).
TEST_F(Tracking, KeypointsUnderFusionIntoKalman) {
  const BoxErrors e = runOne(bandFrames(), {Cue::Keypoints});
  report("keypoints, fusion", e);
  expectWithin(e, {0.8, 2.4, 0.24, 0.5});
}

// Template map sampled from the model's textures: 2.6 mm (3.5), 0.21 degrees (0.58). Its points
// are not culled by visibility, so points of faces turned away pull the estimate in depth.
TEST_F(Tracking, TemplateMapUnderFusionIntoKalman) {
  const BoxErrors e = runOne(bandFrames(), {Cue::Template});
  report("template, fusion", e);
  expectWithin(e, {4.0, 5.3, 0.33, 0.9});
}

FrameCache& twoCameraFrames() {
  static FrameCache cache([] {
    test::BoxSequence::Options o;
    o.bandWidth = 0.012;
    o.cameraDegrees = {-35.0, 35.0};
    return o;
  }());
  return cache;
}

// Two cameras 70 degrees apart, one edge search per camera under the fusion node: each camera's
// weak direction (depth) is the other's strong one, so the translation error falls from 0.84 and
// 0.95 mm to 0.12 mm (max 0.26). Rotation does not improve: 0.15 degrees (max 0.34) against 0.1
// and 0.09 of each camera alone.
TEST_F(Tracking, TwoCamerasFromDifferentSides) {
  const BoxErrors c0 = runOne(twoCameraFrames(), {Cue::Edges}, true, {0});
  const BoxErrors c1 = runOne(twoCameraFrames(), {Cue::Edges}, true, {1});
  const BoxErrors both = runOne(twoCameraFrames(), {Cue::Edges}, true, {0, 1});
  report("edges, camera 0", c0);
  report("edges, camera 1", c1);
  report("edges, both cameras", both);
  EXPECT_LT(both.meanT(), 0.5 * std::min(c0.meanT(), c1.meanT()));
  EXPECT_LT(both.maxT(), std::min(c0.maxT(), c1.maxT()));
  expectWithin(both, {0.2, 0.4, 0.26, 0.5});
  expectWithin(c0, {1.3, 2.0, 0.15, 0.4});
  expectWithin(c1, {1.4, 2.2, 0.15, 0.4});
}

// Two smaller boxes side by side, each with its own target, both tracked by one filter with one
// edge search: 1.5 and 1.2 mm (2.3, 1.6), 0.12 and 0.09 degrees (0.42, 0.3); every estimate keeps
// to its own box.
TEST_F(Tracking, TwoBoxesAtOnce) {
  test::BoxSequence::Options o;
  o.bandWidth = 0.01;
  o.objects = 2;
  o.sizeX = 0.12;
  o.sizeY = 0.1;
  o.sizeZ = 0.08;
  FrameCache frames(o);
  TrackingConfig c;
  c.cues = {Cue::Edges};
  TrackingRig rig(frames, c);
  const std::vector<BoxErrors> e = rig.run(kFrames);
  ASSERT_EQ(e.size(), 2u);
  report("two boxes, box 0", e[0]);
  report("two boxes, box 1", e[1]);
  expectWithin(e[0], {2.4, 3.6, 0.2, 0.7});
  expectWithin(e[1], {1.9, 2.8, 0.14, 0.45});
}

}  // namespace
}  // namespace zorvek
