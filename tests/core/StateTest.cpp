#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose2DHand.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/core/cvdata/pose/Pose3DArticulated.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/Warp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using zorvek::core::State;
using zorvek::core::cvdata::Pose;
using zorvek::core::cvdata::Pose2DTranslation;
using zorvek::core::cvdata::Pose3DRigid;
using zorvek::math::Vector;

namespace {

Vector vec(const std::vector<double>& v) { return Vector(v); }

std::vector<double> values(const Vector& v) { return v.toStdVector(); }

}  // namespace

TEST(StateTest, DimensionsCountPoseAndFurtherBlocks) {
  State s(Pose3DRigid(), {6, 1});
  EXPECT_EQ(s.poseDoF(), 6u);
  EXPECT_EQ(s.stateIncDimension(), 13u);
  EXPECT_EQ(s.stateDimension(), 13u);
  EXPECT_EQ(s.nofFurtherBlocks(), 2u);
  EXPECT_EQ(s.furtherBlock(2)->dimension(), 1u);
  EXPECT_THROW(s.furtherBlock(0), zorvek::core::Exception);
  EXPECT_THROW(s.furtherBlock(3), zorvek::core::Exception);
}

TEST(StateTest, BlocksOfDataAndIncrement) {
  State s(Pose2DTranslation(1.0, 2.0), {3});
  s.setDataFromVector(vec({10, 20, 1, 2, 3}), -1);
  Vector out;
  s.getStateData(out, 0);
  EXPECT_EQ(values(out), (std::vector<double>{10, 20}));
  s.getStateData(out, 1);
  EXPECT_EQ(values(out), (std::vector<double>{1, 2, 3}));

  // Increments move the pose relative to its data; further blocks are their own increment.
  s.setIncDataFromVector(vec({0.5, -0.5, 4, 5, 6}), -1);
  s.getStateIncData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{0.5, -0.5, 4, 5, 6}));
  s.getStateIncData(out, 0);
  EXPECT_EQ(values(out), (std::vector<double>{0.5, -0.5}));
  s.getStateData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{10.5, 19.5, 4, 5, 6}));
  s.getPoseData(out);
  EXPECT_EQ(values(out), (std::vector<double>{10.5, 19.5}));

  s.setIncDataFromVector(vec({7, 8, 9}), 1);
  s.getStateData(out, 1);
  EXPECT_EQ(values(out), (std::vector<double>{7, 8, 9}));

  // resetIncData folds the pose increment: the pose stays, blocks keep their values.
  s.resetIncData();
  s.getStateIncData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{0, 0, 7, 8, 9}));
  s.getStateData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{10.5, 19.5, 7, 8, 9}));

  // setPoseData sets the pose and zeroes its increment.
  s.setIncDataFromVector(vec({1, 1}), 0);
  s.setPoseData(vec({3, 4}));
  s.getStateIncData(out, 0);
  EXPECT_EQ(values(out), (std::vector<double>{0, 0}));
}

TEST(StateTest, BadBlocksAndLengthsThrow) {
  State s(Pose2DTranslation(), {3});
  Vector out;
  EXPECT_THROW(s.getStateData(out, 2), zorvek::core::Exception);
  EXPECT_THROW(s.getStateIncData(out, -2), zorvek::core::Exception);
  EXPECT_THROW(s.setDataFromVector(Vector(4), -1), zorvek::core::Exception);
  EXPECT_THROW(s.setIncDataFromVector(Vector(2), 1), zorvek::core::Exception);
  EXPECT_THROW(s.setPoseData(Vector(3)), zorvek::core::Exception);
  // Non-finite pose values are refused where they come in, leaving the pose as it was.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    Vector v(2);
    v[0] = 1.0;
    v[1] = bad;
    EXPECT_THROW(s.setPoseData(v), zorvek::core::Exception) << bad;
    s.getPoseData(out);
    EXPECT_EQ(out[1], 0.0);
  }
}

// Every setter that takes outside values refuses a value that is not finite, wherever it sits
// (pose part or further block), and leaves data and increment as they were.
TEST(StateTest, NonFiniteValuesAreRefusedWhereTheyEnter) {
  struct Case {
    const char* name;
    unsigned length;
    std::function<void(State&, const Vector&)> set;
  } cases[] = {
      {"setDataFromVector(-1)", 5, [](State& s, const Vector& v) { s.setDataFromVector(v, -1); }},
      {"setDataFromVector(0)", 2, [](State& s, const Vector& v) { s.setDataFromVector(v, 0); }},
      {"setDataFromVector(1)", 3, [](State& s, const Vector& v) { s.setDataFromVector(v, 1); }},
      {"setIncDataFromVector(-1)", 5, [](State& s, const Vector& v) { s.setIncDataFromVector(v, -1); }},
      {"setIncDataFromVector(0)", 2, [](State& s, const Vector& v) { s.setIncDataFromVector(v, 0); }},
      {"setIncDataFromVector(1)", 3, [](State& s, const Vector& v) { s.setIncDataFromVector(v, 1); }},
      {"setPoseData", 2, [](State& s, const Vector& v) { s.setPoseData(v); }},
  };
  for (const Case& c : cases) {
    for (unsigned at = 0; at < c.length; ++at) {
      for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        SCOPED_TRACE(std::string(c.name) + " value " + std::to_string(at) + " = " + std::to_string(bad));
        State s(Pose2DTranslation(1.0, 2.0), {3});
        s.setDataFromVector(vec({1, 2, 3, 4, 5}), -1);
        s.setIncDataFromVector(vec({0.5, 0.25}), 0);
        Vector v(c.length, 7.0);
        v[at] = bad;
        try {
          c.set(s, v);
          ADD_FAILURE() << "no exception";
        } catch (const zorvek::core::Exception& e) {
          EXPECT_NE(std::string(e.what()).find("is not finite"), std::string::npos) << e.what();
        }
        Vector data, inc;
        s.getStateData(data, -1);
        s.getStateIncData(inc, -1);
        EXPECT_EQ(values(data), (std::vector<double>{1.5, 2.25, 3, 4, 5}));
        EXPECT_EQ(values(inc), (std::vector<double>{0.5, 0.25, 3, 4, 5}));
      }
    }
  }
  // A pose value the class refuses (a rotation beyond its bound) leaves the blocks too.
  State r(Pose3DRigid(), {1});
  Vector v(7, 0.0);
  v[3] = 1e300;
  v[6] = 9.0;
  EXPECT_THROW(r.setDataFromVector(v, -1), zorvek::core::Exception);
  EXPECT_THROW(r.setIncDataFromVector(v, -1), zorvek::core::Exception);
  Vector data;
  r.getStateData(data, -1);
  EXPECT_EQ(values(data), std::vector<double>(7, 0.0));
}

TEST(StateTest, CopiesAreIndependentAndAssignmentKeepsThePoseObject) {
  State a(Pose2DTranslation(1.0, 2.0), {2});
  a.setIncDataFromVector(vec({0.25, 0.0, 3, 4}), -1);
  std::unique_ptr<State> b(a.clone());
  Vector out;
  b->getStateIncData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{0.25, 0.0, 3, 4}));
  b->setIncDataFromVector(vec({9, 9, 9, 9}), -1);
  a.getStateIncData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{0.25, 0.0, 3, 4}));

  State c(Pose2DTranslation(), {2});
  Pose* before = c.pose();
  c = a;
  EXPECT_EQ(c.pose(), before);
  c.getStateData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{1.25, 2.0, 3, 4}));

  // Another pose class and block structure: the state takes both.
  State d(Pose3DRigid(), {});
  d = a;
  EXPECT_EQ(d.pose()->type(), Pose2DTranslation::TYPE);
  EXPECT_EQ(d.stateIncDimension(), 4u);
  d.getStateIncData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{0.25, 0.0, 3, 4}));
}

// A clone keeps its pose and store in its own allocation where they fit: its values stay its
// own when the store outgrows that room (tables of more cameras), when it takes over a pose of
// another class and back, and when its source is gone.
TEST(StateTest, ClonesKeepTheirOwnValuesInsideAndBeyondTheirRoom) {
  using zorvek::input::ImageSensor;
  using zorvek::modelprojection::Warp;
  auto camT = [](State& s, size_t cam) { return std::vector<double>(s.pose()->getCamT(cam, 0)); };
  ImageSensor c0(640, 480, 500.0, 500.0, 320.0, 240.0), c1(320, 240, 250.0, 250.0, 160.0, 120.0);
  ImageSensor c2(320, 240, 250.0, 250.0, 160.0, 120.0, zorvek::math::Transform::fromTranslation(1.0, 2.0, 3.0));
  std::vector<ImageSensor*> one{&c0}, three{&c0, &c1, &c2};
  Warp warpOne(one), warpThree(three);

  State source(Pose2DTranslation(1.0, 2.0), {2});
  source.setIncDataFromVector(vec({0.5, 0.0, 3, 4}), -1);
  std::unique_ptr<State> a(source.clone());
  warpOne.warpUpdate(*a, -1);  // tables of one camera: inside the room
  std::unique_ptr<State> b(a->clone());
  const std::vector<double> camTOfA = camT(*a, 0);
  EXPECT_EQ(camTOfA[12], 1.5);  // column-major: T(0, 3) at 12
  a->setPoseData(vec({7.0, 8.0}));
  warpOne.warpUpdate(*a, -1);
  a.reset();
  EXPECT_EQ(camT(*b, 0), camTOfA);

  // Three cameras: the store leaves the room; the values stay the clone's own.
  State wide(Pose2DTranslation(-1.0, -2.0), {2});
  warpThree.warpUpdate(wide, -1);
  *b = wide;
  const std::vector<double> camTOfWide = camT(wide, 2);
  EXPECT_EQ(camTOfWide[12], 0.0);  // x = -1 moved by the sensor's +1
  wide.setPoseData(vec({5.0, 5.0}));
  warpThree.warpUpdate(wide, -1);
  EXPECT_EQ(camT(*b, 2), camTOfWide);
  Vector out;
  b->getStateData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{-1.0, -2.0, 0, 0}));

  // Another pose class and back again.
  Vector rigid(6);
  rigid[2] = 4.0;
  std::unique_ptr<State> c(source.clone());
  *c = State(Pose3DRigid(rigid), {});
  EXPECT_EQ(c->pose()->type(), Pose3DRigid::TYPE);
  c->getPoseData(out);
  EXPECT_EQ(values(out), values(rigid));
  *c = *b;
  EXPECT_EQ(c->pose()->type(), Pose2DTranslation::TYPE);
  EXPECT_EQ(camT(*c, 2), camTOfWide);
  std::unique_ptr<State> d(c->clone());
  c.reset();
  d->getStateData(out, -1);
  EXPECT_EQ(values(out), (std::vector<double>{-1.0, -2.0, 0, 0}));
}

namespace {

// Every camera and world transform of a state's pose, in order.
std::vector<double> transforms(State& s, size_t cams) {
  std::vector<double> out;
  Pose& p = *s.pose();
  for (uint32_t link = 0; link < p.links(); ++link) {
    zorvek::math::Transform t;
    p.getWorldT(t, static_cast<int>(link));
    out.insert(out.end(), t.data(), t.data() + 16);
    for (size_t cam = 0; cam < cams; ++cam) {
      const auto camT = p.getCamT(cam, link);
      out.insert(out.end(), camT.begin(), camT.end());
    }
  }
  return out;
}

// A pose class of an application, derived from a library class.
struct ShiftedTranslation : Pose2DTranslation {
  Pose* clone() const override { return new ShiftedTranslation(*this); }
  void assign(const Pose& other) override { *this = sameClass<ShiftedTranslation>(other); }
};

}  // namespace

// Assignment without the derived transforms takes everything else: moved and warped, the state
// is what a full copy moved and warped gives; completed instead, it is a full copy. Where it
// cannot leave them out (another camera count, no tables yet, a class the library does not
// know) it is a full copy and says so.
TEST(StateTest, AssignmentWithoutTransformsTakesAllElseAndCompletesToAFullCopy) {
  using zorvek::input::ImageSensor;
  using zorvek::math::Transform;
  ImageSensor cam(640, 480, 500.0, 500.0, 320.0, 240.0, Transform::fromTranslation(1.0, 2.0, 3.0));
  std::vector<ImageSensor*> sensors{&cam};
  zorvek::modelprojection::Warp warp(sensors);

  std::vector<std::unique_ptr<Pose>> classes;
  classes.emplace_back(new Pose2DTranslation(1.0, 2.0));
  classes.emplace_back(new Pose3DRigid(vec({0.1, 0.2, 5.0, 0.3, 0.1, 0.2})));
  classes.emplace_back(new zorvek::core::cvdata::Pose2DHand(9));
  classes.emplace_back(new zorvek::core::cvdata::Pose3DArticulated(
      {Transform::fromTranslation(0.0, 1.0, 0.0)}, {zorvek::math::Vector3(1.0, 0.0, 0.0)}));
  for (const auto& pose : classes) {
    SCOPED_TRACE(pose->type());
    const State prototype(*pose, {2});
    Vector data;
    prototype.getPoseData(data);
    auto placed = [&](double shift) {
      std::unique_ptr<State> s(prototype.clone());
      Vector d = data;
      for (unsigned i = 0; i < d.dimension(); ++i) d[i] += shift * (i + 1);
      s->setPoseData(d);
      s->setIncDataFromVector(vec({shift, -shift}), 1);
      warp.warpUpdate(*s, -1);
      return s;
    };
    std::unique_ptr<State> source = placed(0.01), lean = placed(0.02), full = placed(0.02);
    const std::vector<double> leanBefore = transforms(*lean, 1);

    *full = *source;
    ASSERT_TRUE(lean->assignWithoutTransforms(*source, 1));
    Vector got, want;
    lean->getStateData(got, -1);
    full->getStateData(want, -1);
    EXPECT_EQ(values(got), values(want));

    std::unique_ptr<State> completed(lean->clone());
    completed->assignTransforms(*source);
    EXPECT_EQ(transforms(*completed, 1), transforms(*source, 1));

    for (State* s : {lean.get(), full.get()}) {
      Vector moved;
      s->getPoseData(moved);
      moved[0] += 0.5;
      s->setPoseData(moved);
      warp.warpUpdate(*s, -1);
    }
    EXPECT_EQ(transforms(*lean, 1), transforms(*full, 1));
    EXPECT_NE(transforms(*lean, 1), leanBefore);

    std::unique_ptr<State> otherCount = placed(0.03);
    EXPECT_FALSE(otherCount->assignWithoutTransforms(*source, 2));
    EXPECT_EQ(transforms(*otherCount, 1), transforms(*source, 1));
    std::unique_ptr<State> noTables(prototype.clone());
    EXPECT_FALSE(noTables->assignWithoutTransforms(*source, 1));
    EXPECT_EQ(transforms(*noTables, 1), transforms(*source, 1));
  }

  State appSource{ShiftedTranslation()}, appCopy{ShiftedTranslation()};
  warp.warpUpdate(appSource, -1);
  warp.warpUpdate(appCopy, -1);
  appSource.setPoseData(vec({4.0, 5.0}));
  warp.warpUpdate(appSource, -1);
  EXPECT_FALSE(appCopy.assignWithoutTransforms(appSource, 1));
  EXPECT_EQ(transforms(appCopy, 1), transforms(appSource, 1));
}
