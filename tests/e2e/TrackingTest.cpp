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
// changes of a few hundredths of a pixel in the cues do not. Depth is the weakly observed
// direction of one camera: 1 mm of depth moves the box's silhouette by about 0.17 px.

// Edge search: 0.07 mm mean (0.23 max), 0.065 degrees mean (0.18 max).
TEST_F(Tracking, EdgeSearchUnderFusionIntoKalman) {
  const BoxErrors e = runOne(bandFrames(), {Cue::Edges});
  report("edges, fusion", e);
  expectWithin(e, {0.11, 0.35, 0.1, 0.28});
}

// The same cue straight into the filter at feature level: 0.08 mm (0.29), 0.07 degrees (0.25).
TEST_F(Tracking, EdgeSearchStraightIntoKalman) {
  const BoxErrors e = runOne(bandFrames(), {Cue::Edges}, false);
  report("edges, feature level", e);
  expectWithin(e, {0.13, 0.43, 0.1, 0.38});
}

// Contour CCD: 0.33 mm (1.11), 0.16 degrees (0.38). (Reading the pixel at truncated sample
// coordinates shifted the estimate by half a pixel in x and y: 0.75 mm.)
TEST_F(Tracking, ContourCcdUnderFusionIntoKalman) {
  const BoxErrors e = runOne(bandFrames(), {Cue::Ccd});
  report("ccd, fusion", e);
  expectWithin(e, {0.5, 1.7, 0.25, 0.57});
}

// Harris keypoints from the first frame at the true pose: 0.49 mm (1.63), 0.16 degrees (0.37).
TEST_F(Tracking, KeypointsUnderFusionIntoKalman) {
  const BoxErrors e = runOne(bandFrames(), {Cue::Keypoints});
  report("keypoints, fusion", e);
  expectWithin(e, {0.75, 2.4, 0.24, 0.55});
}

// Template map sampled from the model's textures: 3.3 mm (4.3), 0.23 degrees (0.63). Its points
// are not culled by visibility, so points of faces turned away pull the estimate in depth.
TEST_F(Tracking, TemplateMapUnderFusionIntoKalman) {
  const BoxErrors e = runOne(bandFrames(), {Cue::Template});
  report("template, fusion", e);
  expectWithin(e, {5.0, 6.5, 0.35, 0.95});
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

// Two cameras 70 degrees apart, one edge search per camera under the fusion node, more accurate
// than either camera alone: 0.08 mm (0.26) and 0.07 degrees (0.25) against 0.11 and 0.15 mm
// (0.54, 0.39), 0.08 and 0.09 degrees (0.29, 0.32).
TEST_F(Tracking, TwoCamerasFromDifferentSides) {
  const BoxErrors c0 = runOne(twoCameraFrames(), {Cue::Edges}, true, {0});
  const BoxErrors c1 = runOne(twoCameraFrames(), {Cue::Edges}, true, {1});
  const BoxErrors both = runOne(twoCameraFrames(), {Cue::Edges}, true, {0, 1});
  report("edges, camera 0", c0);
  report("edges, camera 1", c1);
  report("edges, both cameras", both);
  EXPECT_LT(both.meanT(), std::min(c0.meanT(), c1.meanT()));
  EXPECT_LT(both.meanR(), std::min(c0.meanR(), c1.meanR()));
  expectWithin(both, {0.12, 0.4, 0.1, 0.38});
  expectWithin(c0, {0.16, 0.8, 0.125, 0.43});
  expectWithin(c1, {0.23, 0.58, 0.14, 0.47});
}

// Two smaller boxes side by side, each with its own target, both tracked by one filter with one
// edge search: 0.23 and 0.18 mm (0.87, 0.52), 0.15 and 0.1 degrees (0.58, 0.29); every estimate
// keeps to its own box.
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
  expectWithin(e[0], {0.35, 1.3, 0.22, 0.87});
  expectWithin(e[1], {0.28, 0.78, 0.15, 0.44});
}

}  // namespace
}  // namespace zorvek
