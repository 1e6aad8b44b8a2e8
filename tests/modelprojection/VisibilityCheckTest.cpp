/*
 * Checks the contour samples that VisibilityCheck takes through OpenGL against test::VisibleEdges,
 * a reference computed from the shape and the pose. BoxRig collects models and targets, start()
 * builds the scene and the check over them, and a test then sets parameters, calls init() and
 * samples. The check keeps its sample sets and renews them only when they are stale, so a target
 * moved with place() also needs invalidateVisContourPoints() before a new sampling sees it.
 * expectMatchesReference() holds the rules common to the sets, and the tests add budgets, hidden
 * targets, refusals, marked edges and shader files.
 */
#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/ShapeBuilder.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/features/VisContourSamplePts.h"
#include "zorvek/core/cvdata/pose/Pose2DHand.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/FeatureEdgeShaders.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/ModelProjectionException.h"
#include "zorvek/modelprojection/VisibilityCheck.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/RandomWalkModel.h"

#include "support/GlTest.h"
#include "support/TempDir.h"
#include "support/VisibleEdges.h"

#include <GL/glew.h>
#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace zorvek {
namespace {

using core::cvdata::ShapeAppearance;
using core::cvdata::VisContourSamplePts;
using modelprojection::GLScene;
using modelprojection::ModelProjectionException;
using modelprojection::VisibilityCheck;

// An edge of 0.1 m facing the camera at 0.5 m spans 500 * 0.1 / 0.5 = 100 pixels. The principal
// point (320, 240) is written out in BoxRig, so a change of the image size has to be made there
// too.
const int kWidth = 640;
const int kHeight = 480;
const double kFocal = 500.0;

// Boxes posed by rigid 3-D poses (t, rotation vector) in front of one 640 x 480 camera.
struct BoxRig {
  // sensors holds the address of camera and warp is built from sensors, so these three members
  // stay in this order.
  input::ImageSensor camera;
  std::vector<input::ImageSensor*> sensors;
  modelprojection::Warp warp;
  // Owns each model once, whether or not it is a target; models below has one entry per target, so
  // the same pointer may stand there several times.
  std::vector<std::unique_ptr<models::ObjModel>> ownedModels;
  std::vector<models::ObjModel*> models;
  // Runs parallel to models: entry i of both describes target i, the index that place(),
  // reference() and getContourData() take.
  VisibilityCheck::StateVector states;
  std::unique_ptr<GLScene> scene;
  // Declared last, so it is destroyed first, while the scene and the warp whose pointers it was
  // given still exist.
  std::unique_ptr<VisibilityCheck> check;

  BoxRig() : camera(kWidth, kHeight, kFocal, kFocal, 320.0, 240.0), sensors{&camera}, warp(sensors) {}

  // A new model of the shape (a box of `size` metres by default).
  models::ObjModel* addModel(const ShapeAppearance& shape,
                             const core::cvdata::Pose& prototype = core::cvdata::Pose3DRigid()) {
    // The shape is copied, so edge flags must be set on it before this call. The returned pointer
    // stays good as ownedModels grows, since only the unique_ptrs move. The model is no target
    // until addTarget() gets it.
    ownedModels.emplace_back(new models::ObjModel(boost::shared_ptr<ShapeAppearance>(new ShapeAppearance(shape)),
                                                  boost::shared_ptr<models::DynamicModel>(new models::RandomWalkModel(prototype.dof())),
                                                  prototype));
    return ownedModels.back().get();
  }
  void addTarget(models::ObjModel* model, const std::vector<double>& data) {
    math::Vector v(6);
    for (unsigned i = 0; i < 6; ++i) v[i] = data[i];
    addTarget(model, core::cvdata::Pose3DRigid(v));
  }
  void addTarget(models::ObjModel* model, const core::cvdata::Pose& pose) {
    models.push_back(model);
    states.push_back(boost::shared_ptr<core::State>(new core::State(pose)));
    warp.createPoseCamData(*states.back()->pose());
    warp.warpUpdate(*states.back(), 0);
  }
  // Takes six numbers, so it suits targets with a rigid 3-D pose only. It leaves the sample sets
  // alone: a set taken at the old pose still counts as current afterwards.
  void place(size_t i, const std::vector<double>& data) {
    math::Vector v(6);
    for (unsigned k = 0; k < 6; ++k) v[k] = data[k];
    states[i]->setPoseData(v);
    warp.warpUpdate(*states[i], 0);
  }
  // The scene over all models added so far, then the check (not initialised).
  void start() {
    // The check gets an initialised scene but is not initialised itself, because the construct_
    // parameters are set between start() and init().
    scene.reset(new GLScene(models));
    scene->init();
    check.reset(new VisibilityCheck(models, &warp, scene.get(), 0));
  }
  test::VisibleEdges reference(size_t i) const {
    // The transform is read at the time of the call and for link 0, so a reference has to be
    // fetched again after place() and does not describe the turned fingers of a hand.
    math::Transform camFromObj;
    warp.getPoseCameraT(*states[i]->pose(), camFromObj, 0, 0);
    return test::VisibleEdges(*models[i]->getShapeApp(), camFromObj, kFocal, kFocal, 320.0, 240.0, kWidth, kHeight);
  }
};

// Index of the model edge with these end points.
int modelEdgeOf(const ShapeAppearance& shape, const VisContourSamplePts::Edge& edge) {
  // End points are compared exactly and in order: a sampled edge must carry unrounded copies of
  // the model's vertices, and one with its ends swapped counts as not found, which gives -1.
  for (size_t e = 0; e < shape.edges().size(); ++e) {
    const ShapeAppearance::Edge& m = shape.edges()[e];
    bool same = true;
    for (unsigned c = 0; c < 3; ++c)
      same = same && m.point1[c] == edge.firstVertex[c] && m.point2[c] == edge.secondVertex[c];
    if (same) return static_cast<int>(e);
  }
  return -1;
}

// Where the foot of p lies along the edge, 0 at the first vertex and 1 at the second. For an edge
// from x = 0 to x = 0.1 and p at x = 0.025 this is 0.0025 / 0.01 = 0.25. The edge must have a
// length, or den is 0.
double fractionOn(const VisContourSamplePts::Edge& edge, const math::Vector4& p) {
  double num = 0.0, den = 0.0;
  for (unsigned c = 0; c < 3; ++c) {
    const double d = edge.secondVertex[c] - edge.firstVertex[c];
    num += (p[c] - edge.firstVertex[c]) * d;
    den += d * d;
  }
  return num / den;
}

// The sample at fraction s of edge e lies within 2 pixels of an end of e that another edge
// shows: the first pixel of an edge that leaves a visible corner may rasterise onto the corner.
bool besideVisibleCorner(const ShapeAppearance& shape, const test::VisibleEdges& ref, unsigned e, double s) {
  const ShapeAppearance::Edge& edge = shape.edges()[e];
  // Only the nearer end by fraction is looked at: s = 0.2 takes point1, s = 0.7 takes point2.
  const math::Vector4& corner = s < 0.5 ? edge.point1 : edge.point2;
  const math::Vector2 a = ref.project(corner), b = ref.project(ref.pointOn(e, s));
  if (std::hypot(a[0] - b[0], a[1] - b[1]) >= 2.0) return false;
  auto same = [](const math::Vector4& p, const math::Vector4& q) {
    return p[0] == q[0] && p[1] == q[1] && p[2] == q[2];
  };
  for (unsigned o = 0; o < shape.edges().size(); ++o) {
    if (o == e) continue;
    // The other edge is probed just inside its end at the corner, at 0.01 for point1 and 0.99 for
    // point2, so the answer is about the edge and not about the corner point that both share.
    if (same(shape.edges()[o].point1, corner) && ref.visible(o, 0.01)) return true;
    if (same(shape.edges()[o].point2, corner) && ref.visible(o, 0.99)) return true;
  }
  return false;
}

// Samples against the ray-cast reference: every sample lies on a visible part of a feature
// edge (up to 2 pixels from where visibility changes), edges without visible length get none,
// edges with a clearly visible stretch get some; normals are perpendicular in pixels.
void expectMatchesReference(const VisContourSamplePts& set, const ShapeAppearance& shape,
                            const test::VisibleEdges& ref, bool silhouetteOnly, const std::string& label) {
  SCOPED_TRACE(label);
  // allBesideCorners starts true and falls to false at the first sample of an edge that no visible
  // corner excuses; the loop at the end uses it to forgive edges sampled only at such corners.
  std::vector<bool> sampled(shape.edges().size(), false), allBesideCorners(shape.edges().size(), true);
  size_t samples = 0;
  for (const VisContourSamplePts::Edge& edge : set.mEdges) {
    const int e = modelEdgeOf(shape, edge);
    // The index is used for both vectors below, so a failure has to leave at once. ASSERT returns
    // from this helper only; the calling test goes on.
    ASSERT_GE(e, 0);
    EXPECT_FALSE(sampled[e]) << "edge " << e << " listed twice";
    sampled[e] = true;
    EXPECT_TRUE(ref.isFeature(e, silhouetteOnly)) << "edge " << e;
    const math::Vector2 n = ref.screenNormal(e);
    // The absolute value lets the normal point to either side of the edge. For unit normals 0.999
    // allows a turn of about 2.6 degrees.
    EXPECT_GT(std::fabs(edge.normal[0] * n[0] + edge.normal[1] * n[1]), 0.999) << "edge " << e;
    double previous = -1.0;
    for (const VisContourSamplePts::CPOINT* p : edge.points) {
      // The points of an edge are pointers into the set's own array and must stay within its used
      // part, the first mNumSamplePoints entries; the entries after that hold no sample of this
      // run.
      ASSERT_GE(p, &set.mSamplePoints[0]);
      ASSERT_LT(p, &set.mSamplePoints[0] + set.mNumSamplePoints);
      const double s = fractionOn(edge, p->point);
      EXPECT_TRUE(s >= 0.0 && s <= 1.0) << "edge " << e << " s " << s;
      const bool cornerOnly = besideVisibleCorner(shape, ref, unsigned(e), s);
      // A sample may be on a visible stretch, within 2 pixels of where visibility changes, or at a
      // corner that another edge shows. The last two allow for the pixel grid.
      EXPECT_TRUE(ref.visible(e, s) || ref.pixelsToVisibilityChange(e, s) < 2.0 || cornerOnly)
          << "edge " << e << " s " << s;
      allBesideCorners[e] = allBesideCorners[e] && cornerOnly;
      const math::Vector2 uv = ref.project(p->point);
      EXPECT_NEAR(p->screenPoint[0], uv[0], 1e-6);
      EXPECT_NEAR(p->screenPoint[1], uv[1], 1e-6);
      // Samples close to one pixel apart may repeat an edge point; they never run backwards.
      EXPECT_GE(s, previous) << "edge " << e << ": samples out of order";
      previous = s;
      ++samples;
    }
  }
  // Together the edges must list exactly as many samples as the set counts, so none is left
  // without an edge.
  EXPECT_EQ(samples, set.mNumSamplePoints);
  for (size_t e = 0; e < shape.edges().size(); ++e) {
    const double pixels = ref.visiblePixels(e);
    const bool feature = ref.isFeature(e, silhouetteOnly);
    if (pixels == 0.0 || !feature) {
      EXPECT_FALSE(sampled[e] && !allBesideCorners[e]) << "hidden or non-feature edge " << e << " sampled";
    }
    // Between 0 and 15 visible pixels nothing is demanded: an edge that shows 8 pixels may have
    // samples or not.
    if (pixels > 15.0 && feature) {
      EXPECT_TRUE(sampled[e]) << "visible edge " << e << " (" << pixels << " px) unsampled";
    }
  }
}

struct PoseCase {
  const char* name;
  std::vector<double> data;  // t (metres), rotation vector (radians)
};

// Other tests pick poses from here by index, so the order matters. In the second pose the box
// reaches from x = -0.03 to 0.07 and from y = -0.06 to 0.04 around the camera axis, which is why
// only its front face shows.
const std::vector<PoseCase> kBoxPoses = {
    {"oblique, three faces", {0.0, 0.0, 0.5, 0.4, 0.6, 0.1}},
    {"one face head-on", {0.02, -0.01, 0.6, 0.0, 0.0, 0.0}},
    {"two faces, turned about y", {-0.05, 0.03, 0.45, 0.0, 0.7, 0.0}},
    {"crossing the right image border", {0.2, 0.0, 0.5, 0.3, 0.5, 0.2}},
};

TEST(VisibilityCheck, SamplesOfABoxLieOnItsVisibleEdges) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  for (bool silhouette : {false, true}) {
    // A new rig for each mode, since the silhouette setting is made before init() and stays for
    // all four poses.
    BoxRig rig;
    rig.addTarget(rig.addModel(core::cvdata::ShapeFactory::box(0.1, 0.1, 0.1)), kBoxPoses[0].data);
    rig.start();
    rig.check->setParameter<bool>(VisibilityCheck::construct_SilhouetteOnly, silhouette);
    rig.check->init();
    for (const PoseCase& c : kBoxPoses) {
      rig.place(0, c.data);
      // Without this the set from the previous pose would still be current and the next call would
      // leave it as it is.
      rig.check->invalidateVisContourPoints();
      rig.check->sampleVisContourPoints(rig.states, rig.models);
      const VisContourSamplePts& set = *rig.check->getContourData(0);
      EXPECT_TRUE(set.getUpdateFlag());
      // The array keeps the full budget of 200 entries, the number in use when no other is set;
      // mNumSamplePoints tells how many of them are filled.
      EXPECT_EQ(set.mSamplePoints.size(), 200u);
      EXPECT_LE(set.mNumSamplePoints, 200u);
      EXPECT_GT(set.mNumSamplePoints, 100u) << c.name;
      expectMatchesReference(set, *rig.models[0]->getShapeApp(), rig.reference(0), silhouette,
                             std::string(c.name) + (silhouette ? ", silhouette" : ""));
    }
  }
}

TEST(VisibilityCheck, BudgetIsSpreadOverTheVisibleContour) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  for (int budget : {40, 200, 600}) {
    BoxRig rig;
    rig.addTarget(rig.addModel(core::cvdata::ShapeFactory::box(0.1, 0.1, 0.1)), kBoxPoses[0].data);
    rig.start();
    rig.check->setParameter<int>(VisibilityCheck::construct_MaxSamplePointsPerTarget, budget);
    rig.check->init();
    rig.check->sampleVisContourPoints(rig.states, rig.models);
    const VisContourSamplePts& set = *rig.check->getContourData(0);
    const test::VisibleEdges ref = rig.reference(0);
    double contour = 0.0;
    // A box has 12 edges; hidden ones add nothing to the sum.
    for (size_t e = 0; e < 12; ++e) contour += ref.visiblePixels(e);
    // Fewer samples than the budget only where the contour is too short for it (one per pixel).
    const double expected = std::min<double>(budget, contour);
    EXPECT_LE(set.mNumSamplePoints, static_cast<size_t>(budget));
    // For a contour of 500 pixels a budget of 600 could fill only 500 places, so more than 350
    // samples are asked for; a budget of 200 asks for more than 140.
    EXPECT_GT(set.mNumSamplePoints, 0.7 * expected) << "budget " << budget << ", contour " << contour << " px";
    expectMatchesReference(set, *rig.models[0]->getShapeApp(), ref, false, "budget " + std::to_string(budget));
  }
}

TEST(VisibilityCheck, LongEdgesGetAtMost124Samples) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  BoxRig rig;
  // A thin rod across the image: its four long edges span about 560 pixels each.
  rig.addTarget(rig.addModel(core::cvdata::ShapeFactory::box(1.2, 0.05, 0.05)), {0.0, 0.0, 1.1, 0.3, 0.0, 0.0});
  rig.start();
  // Shared among four long edges this budget would come to about 160 samples each, more than the
  // 124 that one edge may have, so the limit per edge is what the test meets.
  rig.check->setParameter<int>(VisibilityCheck::construct_MaxSamplePointsPerTarget, 640);
  rig.check->init();
  rig.check->sampleVisContourPoints(rig.states, rig.models);
  const VisContourSamplePts& set = *rig.check->getContourData(0);
  size_t longest = 0;
  for (const VisContourSamplePts::Edge& edge : set.mEdges) longest = std::max(longest, edge.points.size());
  EXPECT_LE(longest, 124u);
  // The lower bound makes sure that a long edge is sampled densely, as the upper one would also
  // hold for an edge with hardly any samples.
  EXPECT_GE(longest, 62u);
  expectMatchesReference(set, *rig.models[0]->getShapeApp(), rig.reference(0), false, "rod");
}

TEST(VisibilityCheck, ManyTargetsAndAHiddenOne) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  BoxRig rig;
  models::ObjModel* box = rig.addModel(core::cvdata::ShapeFactory::box(0.1, 0.1, 0.1));
  models::ObjModel* small = rig.addModel(core::cvdata::ShapeFactory::box(0.05, 0.05, 0.05));
  rig.addTarget(box, {-0.15, 0.0, 0.6, 0.4, 0.6, 0.1});
  // At 1.2 m this box is about 500 * 0.05 / 1.2 = 21 pixels wide, while the one at 0.5 m in the
  // same direction covers about 100, so nothing of it shows.
  rig.addTarget(small, {0.0, 0.0, 1.2, 0.2, 0.3, 0.0});  // behind the third target
  rig.addTarget(box, {0.0, 0.0, 0.5, 0.1, 0.2, 0.0});
  rig.start();
  rig.check->init();
  rig.check->sampleVisContourPoints(rig.states, rig.models);
  EXPECT_EQ(rig.check->numberOfSampleSets(), 3u);
  // A hidden target keeps its set and its place in the numbering, with no samples and no edges but
  // with the array at full size.
  EXPECT_EQ(rig.check->getContourData(1)->mNumSamplePoints, 0u);
  EXPECT_TRUE(rig.check->getContourData(1)->mEdges.empty());
  EXPECT_EQ(rig.check->getContourData(1)->mSamplePoints.size(), 200u);
  for (size_t t : {0u, 2u}) {
    EXPECT_GT(rig.check->getContourData(t)->mNumSamplePoints, 100u);
    expectMatchesReference(*rig.check->getContourData(t), *rig.models[t]->getShapeApp(), rig.reference(t), false,
                           "target " + std::to_string(t));
  }
}

TEST(VisibilityCheck, TheLargestNumberOfTargets) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  BoxRig rig;
  // At 1 m the grid step of 0.06 m is 30 pixels and a box stays under 20 pixels across even when
  // turned, so no box hides another. The centres run from u = 35 to 605 and from v = 105 to 375,
  // inside the image.
  models::ObjModel* box = rig.addModel(core::cvdata::ShapeFactory::box(0.02, 0.02, 0.02));
  // A 20 x 10 grid minus one: 199 small boxes.
  for (int i = 0; i < 199; ++i)
    rig.addTarget(box, {-0.57 + 0.06 * (i % 20), -0.27 + 0.06 * (i / 20), 1.0, 0.5, 0.5, 0.0});
  rig.start();
  rig.check->setParameter<int>(VisibilityCheck::construct_MaxSamplePointsPerTarget, 20);
  rig.check->init();
  rig.check->sampleVisContourPoints(rig.states, rig.models);
  // Visits targets 0, 33, 66 and so on up to 198, the last one.
  for (size_t t = 0; t < 199; t += 33) {
    EXPECT_GT(rig.check->getContourData(t)->mNumSamplePoints, 10u) << "target " << t;
    expectMatchesReference(*rig.check->getContourData(t), *rig.models[t]->getShapeApp(), rig.reference(t), false,
                           "target " + std::to_string(t));
  }
  EXPECT_GT(rig.check->getContourData(198)->mNumSamplePoints, 10u);

  // Sampled again at other poses (edge slots over four rows of the count texture), the sets are
  // those of a check that samples these poses first: nothing of the last sampling is left.
  for (int i = 0; i < 199; ++i)
    rig.place(static_cast<size_t>(i), {-0.57 + 0.06 * (i % 20), -0.27 + 0.06 * (i / 20), 1.0, -0.3, 0.9, 0.4});
  rig.check->invalidateVisContourPoints();
  rig.check->sampleVisContourPoints(rig.states, rig.models);
  // Shares the models, the warp and the scene with the first check but has sampled nothing yet, so
  // it shows what these poses give without a past.
  VisibilityCheck fresh(rig.models, &rig.warp, rig.scene.get(), 0);
  fresh.setParameter<int>(VisibilityCheck::construct_MaxSamplePointsPerTarget, 20);
  fresh.init();
  fresh.sampleVisContourPoints(rig.states, rig.models);
  for (size_t t = 0; t < 199; ++t) {
    const VisContourSamplePts& a = *rig.check->getContourData(static_cast<int>(t));
    const VisContourSamplePts& b = *fresh.getContourData(static_cast<int>(t));
    // Equality is exact, with no tolerance, because both checks sample the same states through the
    // same scene. The counts are compared first since they bound the loop over the points.
    ASSERT_EQ(a.mNumSamplePoints, b.mNumSamplePoints) << "target " << t;
    for (size_t k = 0; k < a.mNumSamplePoints; ++k)
      for (unsigned c = 0; c < 4; ++c) ASSERT_EQ(a.mSamplePoints[k].point[c], b.mSamplePoints[k].point[c]);
  }

  // The model is one the check already knows, so the number of states, now 200, is the only thing
  // to refuse.
  rig.addTarget(box, {0.0, 0.3, 1.0, 0.0, 0.0, 0.0});
  try {
    rig.check->sampleVisContourPoints(rig.states, rig.models);
    FAIL() << "200 states accepted";
  } catch (const ModelProjectionException& e) {
    EXPECT_STREQ(e.what(), "ERROR: too many states for contour sampling!");
  }
  // The refused call must not have added a set for the extra state.
  EXPECT_EQ(rig.check->numberOfSampleSets(), 199u);
}

TEST(VisibilityCheck, SamplingRunsOnlyForStaleSets) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  BoxRig rig;
  models::ObjModel* box = rig.addModel(core::cvdata::ShapeFactory::box(0.1, 0.1, 0.1));
  rig.addTarget(box, kBoxPoses[0].data);
  rig.addTarget(box, {0.15, 0.0, 0.7, 0.0, 0.4, 0.0});
  rig.start();
  rig.check->setParameter<bool>(VisibilityCheck::computeJacobians, true);
  rig.check->init();
  // The check was built for two targets but is given one state here: the number of sets follows
  // the states passed to the call, not the models given at construction.
  VisibilityCheck::StateVector one(rig.states.begin(), rig.states.begin() + 1);
  VisibilityCheck::ModelVector oneModel(rig.models.begin(), rig.models.begin() + 1);
  rig.check->sampleVisContourPoints(one, oneModel);
  VisContourSamplePts* set = rig.check->getContourData(0);
  ASSERT_GT(set->mNumSamplePoints, 0u);
  // One entry for each of the six parameters of the rigid pose.
  EXPECT_EQ(set->mSamplePoints[0].jacobian.size(), 6u);
  const double u0 = set->mSamplePoints[0].screenPoint[0];

  // Current sets: nothing is sampled, even for a moved pose.
  rig.place(0, kBoxPoses[2].data);
  rig.check->sampleVisContourPoints(one, oneModel);
  EXPECT_EQ(set->mSamplePoints[0].screenPoint[0], u0);

  // One more state: a new set, and both are sampled again (the moved pose included).
  rig.check->setParameter<bool>(VisibilityCheck::computeJacobians, false);
  // Two marks for the next sampling: a list of two entries, which differs from the six that
  // computed jacobians would have, and a hypothesis that must be gone afterwards.
  set->mSamplePoints[0].jacobian.assign(2, math::Vector2(7.0, 7.0));
  set->mSamplePoints[0].hypotheses.push_back(math::Vector2(1.0, 1.0));
  rig.check->sampleVisContourPoints(rig.states, rig.models);
  EXPECT_EQ(rig.check->numberOfSampleSets(), 2u);
  // The pointer was fetched before the second set was added and is still read here, so sets must
  // keep their address when their number grows.
  EXPECT_TRUE(set->mSamplePoints[0].hypotheses.empty());
  EXPECT_EQ(set->mSamplePoints[0].jacobian.size(), 2u) << "jacobian list changed without computeJacobians";
  expectMatchesReference(*set, *rig.models[0]->getShapeApp(), rig.reference(0), false, "moved");
  expectMatchesReference(*rig.check->getContourData(1), *rig.models[1]->getShapeApp(), rig.reference(1), false,
                         "added");

  // Fewer states than sets, or models that do not match: refused before anything changes.
  rig.place(0, kBoxPoses[1].data);
  rig.check->invalidateVisContourPoints();
  // Taken after the invalidation, so the loop below can tell that a refused call changed neither
  // the samples nor the stale mark.
  const size_t before = set->mNumSamplePoints;
  struct {
    VisibilityCheck::StateVector states;
    VisibilityCheck::ModelVector models;
    const char* message;
  } bad[] = {
      {one, oneModel, "ERROR: state and feature vectors must have the same size!"},
      {rig.states, oneModel, "ERROR: state and object model vectors must have the same size!"},
  };
  for (const auto& b : bad) {
    try {
      rig.check->sampleVisContourPoints(b.states, b.models);
      ADD_FAILURE() << "accepted: " << b.message;
    } catch (const ModelProjectionException& e) {
      EXPECT_STREQ(e.what(), b.message);
    }
    EXPECT_EQ(set->mNumSamplePoints, before);
    // The set has to stay stale, or the next valid call would take the samples of the old pose for
    // current ones.
    EXPECT_FALSE(set->getUpdateFlag());
  }
}

// Checked before anything reads the sensor or calls through the scene; no OpenGL needed.
TEST(VisibilityCheck, RefusesABadCameraIndexANullWarpAndInitWithoutScene) {
  input::ImageSensor sensor(64, 48, 50.0, 50.0, 32.0, 24.0);
  std::vector<input::ImageSensor*> sensors{&sensor};
  modelprojection::Warp warp(sensors);
  const VisibilityCheck::ModelVector none;
  // With one sensor only index 0 exists: 1 is the first index too high and 7 lies well beyond.
  for (int cam : {-1, 1, 7}) EXPECT_THROW(VisibilityCheck(none, &warp, nullptr, cam), ModelProjectionException) << cam;
  EXPECT_THROW(VisibilityCheck(none, nullptr, nullptr, 0), ModelProjectionException);
  // A null scene is accepted by the constructor, given a good camera and warp; init() is the call
  // that refuses it.
  VisibilityCheck noScene(none, &warp, nullptr, 0);
  try {
    noScene.init();
    ADD_FAILURE() << "init() without a scene accepted";
  } catch (const ModelProjectionException& e) {
    EXPECT_STREQ(e.what(), "VisibilityCheck::init(): the scene is null");
  }
}

TEST(VisibilityCheck, RefusesSamplingBeforeInitAndUnknownShapes) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  BoxRig rig;
  rig.addTarget(rig.addModel(core::cvdata::ShapeFactory::box(0.1, 0.1, 0.1)), kBoxPoses[0].data);
  rig.start();
  try {
    rig.check->sampleVisContourPoints(rig.states, rig.models);
    ADD_FAILURE() << "sampling before init() accepted";
  } catch (const ModelProjectionException& e) {
    EXPECT_STREQ(e.what(), "VisibilityCheck::sampleVisContourPoints(): init() must run first");
  }
  rig.check->init();
  // The shader directory is read by init() only: a new one asks for init() again.
  rig.check->setShaderDirectory("elsewhere");
  EXPECT_THROW(rig.check->sampleVisContourPoints(rig.states, rig.models), ModelProjectionException);
  rig.check->setShaderDirectory("");
  rig.check->init();
  // A model the check was not built for: its shape has no edge table here.
  models::ObjModel* other = rig.addModel(core::cvdata::ShapeFactory::box(0.05, 0.05, 0.05));
  VisibilityCheck::ModelVector models{other};
  EXPECT_THROW(rig.check->sampleVisContourPoints(rig.states, models), ModelProjectionException);
  // None of the three refused samplings may leave a set behind.
  EXPECT_EQ(rig.check->numberOfSampleSets(), 0u);
}

TEST(VisibilityCheck, WarpScreenReprojectsStaleSets) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  BoxRig rig;
  rig.addTarget(rig.addModel(core::cvdata::ShapeFactory::box(0.1, 0.1, 0.1)), kBoxPoses[0].data);
  rig.start();
  rig.check->init();
  rig.check->sampleVisContourPoints(rig.states, rig.models);
  VisContourSamplePts* set = rig.check->getContourData(0);
  ASSERT_GT(set->mNumSamplePoints, 0u);
  const double u0 = set->mSamplePoints[0].screenPoint[0];

  // A current set is left alone.
  std::vector<double> moved = kBoxPoses[0].data;
  // Index 0 is the x translation and 4 the y part of the rotation vector. At a depth of 0.5 m the
  // shift of 0.01 m alone is worth 500 * 0.01 / 0.5 = 10 pixels, so old screen points could not
  // pass the comparison below.
  moved[0] += 0.01;
  moved[4] += 0.05;
  rig.place(0, moved);
  rig.check->warpScreen(rig.states[0], 0);
  // Compared exactly: warpScreen() must not touch a set that still counts as current, even though
  // the pose has moved.
  EXPECT_EQ(set->mSamplePoints[0].screenPoint[0], u0);

  rig.check->setParameter<bool>(VisibilityCheck::computeJacobians, true);
  rig.check->invalidateVisContourPoints();
  // Now that the set is stale, its points get new screen positions, normals and jacobians for the
  // moved pose, and the set counts as current again.
  rig.check->warpScreen(rig.states[0], 0);
  EXPECT_TRUE(set->getUpdateFlag());
  const test::VisibleEdges ref = rig.reference(0);
  const ShapeAppearance& shape = *rig.models[0]->getShapeApp();
  for (const VisContourSamplePts::Edge& edge : set->mEdges) {
    const int e = modelEdgeOf(shape, edge);
    const math::Vector2 n = ref.screenNormal(e);
    // The sign counts here, unlike in expectMatchesReference(): the normal must point to the same
    // side as the reference normal.
    EXPECT_NEAR(edge.normal[0], n[0], 1e-9);
    EXPECT_NEAR(edge.normal[1], n[1], 1e-9);
    for (const VisContourSamplePts::CPOINT* p : edge.points) {
      const math::Vector2 uv = ref.project(p->point);
      EXPECT_NEAR(p->screenPoint[0], uv[0], 1e-6);
      EXPECT_NEAR(p->screenPoint[1], uv[1], 1e-6);
      EXPECT_EQ(p->jacobian.size(), 6u);
    }
  }
  try {
    // The only set has index 0, so 1 is the first index to be refused.
    rig.check->warpScreen(rig.states[0], 1);
    FAIL() << "index 1 of one set accepted";
  } catch (const ModelProjectionException& e) {
    EXPECT_STREQ(e.what(), "ERROR: Too high index for the sampled feature vector!");
  }
}

// Two squares facing the camera, the back one 2 cm farther and 5 mm wider to the right: its
// right edge shows about 3 pixels right of the front square's right edge.
ShapeAppearance steppedSquares() {
  core::cvdata::ShapeBuilder b;
  const double h = 0.05;
  // With the front square 0.5 m away its right edge lies at 500 * 0.05 / 0.5 = 50 pixels from the
  // centre and the back one at 500 * 0.05512 / 0.52 = 53. The other back edges fall at about 48
  // pixels, behind the front square.
  const double backRight = h + 0.00512;
  const unsigned f[4] = {b.addPoint(-h, -h, 0, 0), b.addPoint(-h, h, 0, 0), b.addPoint(h, h, 0, 0), b.addPoint(h, -h, 0, 0)};
  const unsigned k[4] = {b.addPoint(-h, -h, 0.02, 0), b.addPoint(-h, h, 0.02, 0), b.addPoint(backRight, h, 0.02, 0),
                         b.addPoint(backRight, -h, 0.02, 0)};
  b.addFace({f[0], f[1], f[2], f[3]});
  b.addFace({k[0], k[1], k[2], k[3]});
  return b.build();
}

// Samples per model edge whose end points both have x above `x` (the right edges).
size_t samplesOfRightEdge(const VisContourSamplePts& set, double x, double z) {
  // z tells the two squares apart, 0 for the front and 0.02 for the back. Asking for both ends
  // above x leaves out the top and bottom edges, which have one end on the left.
  size_t n = 0;
  for (const VisContourSamplePts::Edge& e : set.mEdges)
    if (e.firstVertex[0] > x && e.secondVertex[0] > x && std::fabs(e.firstVertex[2] - z) < 1e-9) n += e.points.size();
  return n;
}

TEST(VisibilityCheck, NeighbourSearchDropsTheFartherOfTwoCloseParallelEdges) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  BoxRig rig;
  rig.addTarget(rig.addModel(steppedSquares()), {0.0, 0.0, 0.5, 0.0, 0.0, 0.0});
  rig.start();
  rig.check->init();
  // The outcome below depends on this gap: it must be wider than nothing and narrower than the
  // search interval of 5.
  ASSERT_NEAR(rig.reference(0).project(math::Vector4(0.05512, 0, 0.02, 1))[0] -
                  rig.reference(0).project(math::Vector4(0.05, 0, 0, 1))[0],
              3.0, 0.05);
  for (unsigned interval : {0u, 5u}) {
    // This parameter may change between samplings without another init(), but the set has to be
    // made stale for the new value to show.
    rig.check->setParameter<unsigned>(VisibilityCheck::edgeSearchInterval, interval);
    rig.check->invalidateVisContourPoints();
    rig.check->sampleVisContourPoints(rig.states, rig.models);
    const VisContourSamplePts& set = *rig.check->getContourData(0);
    SCOPED_TRACE("edgeSearchInterval " + std::to_string(interval));
    // The nearer edge must keep its samples in both rounds. With interval 0 the farther one keeps
    // its own too; with 5 the front edge, 3 pixels away, is found and the farther one gets none.
    EXPECT_GT(samplesOfRightEdge(set, 0.04, 0.0), 5u) << "front right edge";
    if (interval == 0)
      EXPECT_GT(samplesOfRightEdge(set, 0.04, 0.02), 5u) << "back right edge";
    else
      EXPECT_EQ(samplesOfRightEdge(set, 0.04, 0.02), 0u) << "back right edge";
  }
}

TEST(VisibilityCheck, ImagePlaneRectangleIsSampledAllRound) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  BoxRig rig;
  core::cvdata::Pose2DTranslation prototype;
  // The pose shifts the rectangle in pixels from the principal point: its centre comes to u = 320
  // + 30 = 350 and v = 240 - 20 = 220.
  rig.addTarget(rig.addModel(core::cvdata::ShapeFactory::rectangle(100.0, 60.0), prototype),
                core::cvdata::Pose2DTranslation(30.0, -20.0));
  rig.start();
  rig.check->init();
  rig.check->sampleVisContourPoints(rig.states, rig.models);
  const VisContourSamplePts& set = *rig.check->getContourData(0);
  EXPECT_EQ(set.mEdges.size(), 4u);
  // The outline is 2 * (100 + 60) = 320 pixels long, more than the 200 samples a target may have,
  // so most of the budget can be used.
  EXPECT_GT(set.mNumSamplePoints, 150u);
  for (const VisContourSamplePts::Edge& edge : set.mEdges) {
    EXPECT_GE(edge.points.size(), 20u);
    // The sides are parallel to the axes in the model and the pose only shifts them, so equal x at
    // both ends marks a vertical side, whose normal must lie along u.
    const bool vertical = edge.firstVertex[0] == edge.secondVertex[0];
    EXPECT_NEAR(std::fabs(edge.normal[vertical ? 0 : 1]), 1.0, 1e-3);
    for (const VisContourSamplePts::CPOINT* p : edge.points) {
      // The rectangle spans u in [300, 400] and v in [190, 250].
      const double off = vertical ? std::fabs(std::fabs(p->screenPoint[0] - 350.0) - 50.0)
                                  : std::fabs(std::fabs(p->screenPoint[1] - 220.0) - 30.0);
      // On a vertical side at u = 300 the inner distance is 50 and off is 0; the side at u = 400
      // gives the same, so one formula serves both.
      EXPECT_LT(off, 1e-6);
    }
  }
}

TEST(VisibilityCheck, DebugOutputShowsTheEdgeTexture) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  BoxRig rig;
  models::ObjModel* box = rig.addModel(core::cvdata::ShapeFactory::box(0.1, 0.1, 0.1));
  rig.addTarget(box, {-0.1, 0.0, 0.6, 0.4, 0.6, 0.1});
  rig.addTarget(box, {0.1, 0.0, 0.6, 0.4, 0.6, 0.1});
  rig.start();
  rig.check->init();
  rig.check->sampleVisContourPoints(rig.states, rig.models);
  rig.check->sampleContourDebugOutput();
  glFinish();
  // Window rows count from the bottom; the boxes' centres lie on the middle row.
  auto colourAt = [](int u, int v) {
    unsigned char rgb[3];
    // The debug picture is read from the back buffer, so this has to happen before the buffers are
    // swapped.
    glReadBuffer(GL_BACK);
    // Image row v counts from the top: v = 0 is window row 479.
    glReadPixels(u, kHeight - 1 - v, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    return cv::Vec3b(rgb[0], rgb[1], rgb[2]);
  };
  // The box centre of target 1 lies at u = 320 + 500 * 0.1 / 0.6, about 403, and v = 240. It falls
  // inside the drawn box, so the pixel shows that target's colour and not the background.
  const math::Vector2 second = rig.reference(1).project(math::Vector4(0, 0, 0, 1));
  EXPECT_EQ(colourAt(static_cast<int>(second[0]), static_cast<int>(second[1])), cv::Vec3b(0, 255, 0))
      << "target 1: green";
  EXPECT_EQ(colourAt(5, 5), cv::Vec3b(0, 0, 255)) << "background: blue";
  EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Edges that draw nothing (marked ones) leave their slots of the count texture alone: a sampling
// must not read what an earlier one wrote there. 60 boxes (edge slots over two rows) sampled
// with a plain box, then with one whose first six edges are marked, give the sets of a check
// that samples the marked boxes first.
TEST(VisibilityCheck, SlotsOfEdgesThatDrawNothingReadEmpty) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  BoxRig rig;
  ShapeAppearance markedShape = core::cvdata::ShapeFactory::box(0.02, 0.02, 0.02);
  // The flags go on before addModel() copies the shape, so the plain box made next is a separate
  // shape without them.
  for (unsigned e = 0; e < 6; ++e) markedShape.setEdgeFlag(e, 1);
  models::ObjModel* plain = rig.addModel(core::cvdata::ShapeFactory::box(0.02, 0.02, 0.02));
  models::ObjModel* marked = rig.addModel(markedShape);
  for (int i = 0; i < 60; ++i)
    rig.addTarget(plain, {-0.27 + 0.06 * (i % 10), -0.15 + 0.06 * (i / 10), 1.0, 0.5, 0.5, 0.0});
  rig.addTarget(marked, {0.0, 0.3, 1.0, 0.0, 0.0, 0.0});  // so that the scene knows the marked shape
  rig.start();
  // Leaves out the 61st target, which only brings the marked shape into the scene. The two model
  // lists below let the same 60 states be sampled first as plain and then as marked boxes.
  VisibilityCheck::StateVector states(rig.states.begin(), rig.states.begin() + 60);
  VisibilityCheck::ModelVector plainModels(60, plain), markedModels(60, marked);
  rig.check->setParameter<int>(VisibilityCheck::construct_MaxSamplePointsPerTarget, 20);
  rig.check->init();
  rig.check->sampleVisContourPoints(states, plainModels);
  // The plain run must come first to fill the slots, and its sets must then be made stale, or the
  // second call would sample nothing and the comparison would be with the plain boxes.
  rig.check->invalidateVisContourPoints();
  rig.check->sampleVisContourPoints(states, markedModels);
  VisibilityCheck fresh(rig.models, &rig.warp, rig.scene.get(), 0);
  fresh.setParameter<int>(VisibilityCheck::construct_MaxSamplePointsPerTarget, 20);
  fresh.init();
  fresh.sampleVisContourPoints(states, markedModels);
  size_t total = 0;
  for (int t = 0; t < 60; ++t) {
    const VisContourSamplePts& a = *rig.check->getContourData(t);
    const VisContourSamplePts& b = *fresh.getContourData(t);
    ASSERT_EQ(a.mNumSamplePoints, b.mNumSamplePoints) << "target " << t;
    total += a.mNumSamplePoints;
    for (size_t k = 0; k < a.mNumSamplePoints; ++k)
      for (unsigned c = 0; c < 4; ++c) ASSERT_EQ(a.mSamplePoints[k].point[c], b.mSamplePoints[k].point[c]);
  }
  // More than 300 samples in all, so the equality above cannot hold just because both checks found
  // nothing.
  EXPECT_GT(total, 60u * 5u);
}

TEST(VisibilityCheck, MarkedEdgesAreNotSampled) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  BoxRig rig;
  ShapeAppearance shape = core::cvdata::ShapeFactory::box(0.1, 0.1, 0.1);
  // Serves only to compute the reference for the unmarked shape; it is never started, as the
  // reference needs no scene.
  BoxRig probe;
  probe.addTarget(probe.addModel(shape), kBoxPoses[0].data);
  const test::VisibleEdges ref = probe.reference(0);
  // Looks for the first edge that shows at least 30 pixels. That is above the 15 from which an
  // edge must be sampled, so its absence from the set can only come from the mark.
  unsigned marked = 0;
  while (ref.visiblePixels(marked) < 30.0) ++marked;
  shape.setEdgeFlag(marked, 1);
  rig.addTarget(rig.addModel(shape), kBoxPoses[0].data);
  rig.start();
  rig.check->init();
  rig.check->sampleVisContourPoints(rig.states, rig.models);
  const VisContourSamplePts& set = *rig.check->getContourData(0);
  for (const VisContourSamplePts::Edge& edge : set.mEdges)
    EXPECT_NE(modelEdgeOf(*rig.models[0]->getShapeApp(), edge), static_cast<int>(marked));
  // The other visible edges must still be sampled; an empty set would pass the loop above.
  EXPECT_GT(set.mNumSamplePoints, 100u);
}

TEST(VisibilityCheck, ShadersFromFilesOfTheGivenDirectory) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  const zorvek::test::TempDir scratch;
  const std::string& dir = scratch.path();
  BoxRig rig;
  rig.addTarget(rig.addModel(core::cvdata::ShapeFactory::box(0.1, 0.1, 0.1)), kBoxPoses[0].data);
  rig.start();
  rig.check->setParameter<bool>(VisibilityCheck::construct_ShadersFromFile, true);
  rig.check->setShaderDirectory(dir);
  try {
    // The directory is still empty, so init() has to fail and its message must name the file it
    // could not read.
    rig.check->init();
    FAIL() << "missing shader file accepted";
  } catch (const ModelProjectionException& e) {
    EXPECT_NE(std::string(e.what()).find("featureEdgesStage1.vert"), std::string::npos) << e.what();
  }

  // Pairs each file name with the built-in source of the same shader, silhouette variants
  // included, so the files give the same programs as the built-in text.
  const std::pair<const char*, const std::string*> files[] = {
      {"featureEdgesStage1.vert", &modelprojection::featureEdgesStage1_vert},
      {"featureEdgesStage1.frag", &modelprojection::featureEdgesStage1_frag},
      {"featureEdgesStage2.vert", &modelprojection::featureEdgesStage2_vert},
      {"featureEdgesStage2Silhouette.vert", &modelprojection::featureEdgesStage2Silhouette_vert},
      {"featureEdgesStage2.frag", &modelprojection::featureEdgesStage2_frag},
      {"featureEdgesStage3.vert", &modelprojection::featureEdgesStage3_vert},
      {"featureEdgesStage3Silhouette.vert", &modelprojection::featureEdgesStage3Silhouette_vert},
      {"featureEdgesStage3.frag", &modelprojection::featureEdgesStage3_frag},
      {"featureEdgesStage4.vert", &modelprojection::featureEdgesStage4_vert},
      {"featureEdgesStage4.frag", &modelprojection::featureEdgesStage4_frag},
      {"featureEdgesStage5.vert", &modelprojection::featureEdgesStage5_vert},
      {"featureEdgesStage5.frag", &modelprojection::featureEdgesStage5_frag},
      {"featureEdgesDebugOut.frag", &modelprojection::featureEdgesDebugOut_frag},
  };
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before init() reads them.
  for (const auto& f : files) std::ofstream(dir + "/" + f.first) << *f.second;
  BoxRig fromFiles;
  fromFiles.addTarget(fromFiles.addModel(core::cvdata::ShapeFactory::box(0.1, 0.1, 0.1)), kBoxPoses[0].data);
  fromFiles.start();
  fromFiles.check->setParameter<bool>(VisibilityCheck::construct_ShadersFromFile, true);
  // Here the directory ends in a slash, while the failing case above passed it without one.
  fromFiles.check->setShaderDirectory(dir + "/");
  fromFiles.check->init();
  fromFiles.check->sampleVisContourPoints(fromFiles.states, fromFiles.models);
  EXPECT_GT(fromFiles.check->getContourData(0)->mNumSamplePoints, 100u);
  expectMatchesReference(*fromFiles.check->getContourData(0), *fromFiles.models[0]->getShapeApp(),
                         fromFiles.reference(0), false, "shaders from files");
}

TEST(VisibilityCheck, HandSamplesLieOnTheEdgesOfTheirOwnLinks) {
  // Palm and five fingers, each finger turned about its joint: every sample is a point of a
  // model edge of its link and sits where Warp puts that point for that link.
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  BoxRig rig;
  core::cvdata::Pose2DHand pose(9);
  // The model is built with a default pose of nine parameters and the target gets this one, so
  // samples placed with the prototype's pose would miss the positions checked below.
  pose.setData(math::Vector(std::vector<double>{1.2, 10.0, 20.0, -10.0, 15.0, -10.0, 5.0, 10.0, -15.0}));
  rig.addTarget(rig.addModel(core::cvdata::ShapeFactory::hand(100.0), core::cvdata::Pose2DHand(9)), pose);
  rig.start();
  rig.check->init();
  rig.check->sampleVisContourPoints(rig.states, rig.models);
  const VisContourSamplePts& set = *rig.check->getContourData(0);
  // One counter per link, six in all; the range checks on linkId below keep the index within it.
  std::vector<int> perLink(6, 0);
  for (const VisContourSamplePts::Edge& edge : set.mEdges) {
    for (const VisContourSamplePts::CPOINT* p : edge.points) {
      ASSERT_EQ(p->linkId, edge.linkId);
      ASSERT_GE(p->linkId, 0);
      ASSERT_LT(p->linkId, 6);
      ++perLink[p->linkId];
      // On the segment between the edge's vertices (model coordinates).
      const double ax = edge.firstVertex[0], ay = edge.firstVertex[1];
      const double dx = edge.secondVertex[0] - ax, dy = edge.secondVertex[1] - ay;
      // t is the fraction along the edge of the foot of the sample, not clamped, so a point beyond
      // either end shows up as t below 0 or above 1. The distance to that foot is checked
      // separately.
      const double t = ((p->point[0] - ax) * dx + (p->point[1] - ay) * dy) / (dx * dx + dy * dy);
      EXPECT_GE(t, -1e-6);
      EXPECT_LE(t, 1.0 + 1e-6);
      EXPECT_NEAR(std::hypot(ax + t * dx - p->point[0], ay + t * dy - p->point[1]), 0.0, 1e-4);
      double uv[2];
      const double xyz[3] = {p->point[0], p->point[1], p->point[2]};
      // The sample's own link is passed, so a screen point made with another link's transform
      // would differ wherever the finger is turned.
      rig.warp.warpPoint(*rig.states[0]->pose(), xyz, uv, nullptr, nullptr, 0, p->linkId);
      EXPECT_NEAR(p->screenPoint[0], uv[0], 1e-4);
      EXPECT_NEAR(p->screenPoint[1], uv[1], 1e-4);
    }
  }
  // Every link needs samples of its own; otherwise the test could pass with samples on the palm
  // alone.
  for (int l = 0; l < 6; ++l) EXPECT_GT(perLink[l], 10) << "link " << l;
}

}  // namespace
}  // namespace zorvek
