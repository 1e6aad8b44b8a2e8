/*
 * Checks Modality as a node in a tree: how it is constructed, how children are attached by level,
 * and how calls on a parent travel to them. addChild() links both sides, records the child's
 * camera and creates its first measurement record, and the forwarding calls then visit the
 * children of all three levels. Ownership depends on origin: children passed in belong to the
 * caller, children made by cloneChildrenFrom() belong to the node. The tests use scripted leaves
 * that count calls, and a subclass that exposes the protected lists.
 */
#include "zorvek/modalities/Modality.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/modelprojection/WarpBack.h"
#include "support/ScriptedModality.h"
#include "support/MessageOf.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

using zorvek::core::cvdata::CvData;
using zorvek::core::cvdata::FEATURE_LEVEL;
using zorvek::core::cvdata::Image;
using zorvek::core::cvdata::OBJECT_LEVEL;
using zorvek::core::cvdata::PIXEL_LEVEL;
using zorvek::core::cvdata::T_LEVEL;
using zorvek::modalities::ModalitiesException;
using zorvek::modalities::Modality;
using zorvek::modelprojection::Warp;
using zorvek::modelprojection::WarpBack;
using zorvek::models::TargetPtrVector;
using zorvek::test::messageOf;
using zorvek::test::ScriptedModality;

namespace {

// Two cameras; the tree operations only read the sensor count.
struct TwoCameras {
  std::vector<zorvek::input::ImageSensor*> sensors{nullptr, nullptr};
  // Built from sensors, which must therefore stay declared first: members are initialised in the
  // order of declaration.
  Warp warp{sensors};
};

// The returned pointer owns the leaf. The tree stores only the raw pointer, so the leaf must stay
// alive as long as the parent is used.
std::unique_ptr<ScriptedModality> leaf(Warp* warp, int cam) {
  std::unique_ptr<ScriptedModality> m(new ScriptedModality(warp, cam));
  m->init();
  return m;
}

// Exposes the protected tree state for the checks below.
struct Probe : ScriptedModality {
  using ScriptedModality::ScriptedModality;
  const std::set<int>& camSet() const { return mCamIdxSet; }
  // The second part of an entry is the child's record list, with one record per target.
  size_t pixRecords(size_t i) const { return mChildModalityPixel[i].second.size(); }
  size_t featEntries() const { return mChildModalityFeature.size(); }
  // Returns a reference, so a test that wants to compare with an earlier state has to copy the
  // pointers out first.
  const zorvek::core::cvdata::T_MEAS_FEATPtrVector& featRecords(size_t i) const {
    return mChildModalityFeature[i].second;
  }
};

}  // namespace

TEST(ModalityTest, ConstructorChecksWarpAndCameraIndex) {
  TwoCameras cams;
  EXPECT_EQ(messageOf<ModalitiesException>([&] { ScriptedModality m(static_cast<Warp*>(nullptr), 0); }),
            "Warp instance was NULL");
  // With two sensors the valid indices are 0 and 1, so 2 is the first one refused and 1 below the
  // last one accepted.
  EXPECT_EQ(messageOf<ModalitiesException>([&] { ScriptedModality m(&cams.warp, 2); }),
            "Camera index is greater than the sensors specified inside the given warp instance");
  ScriptedModality last(&cams.warp, 1);
  ScriptedModality any(&cams.warp, -1);  // no particular camera
  any.init();
  EXPECT_EQ(any.getParameter<int>(Modality::construct_MeasRequest), 31);
}

// A leaf on a warp-back; the checks of that constructor.
struct BackLeaf : Modality {
  BackLeaf(WarpBack* warpBack, int cam) : Modality(warpBack, cam) {}
  // The implicit copy constructor is enough, since this leaf adds no state of its own.
  Modality* clone() const override { return new BackLeaf(*this); }
  WarpBack* warpBack() const { return mWarpBack; }
};

TEST(ModalityTest, WarpBackConstructorChecksWarpBackAndCameraIndex) {
  TwoCameras cams;
  std::vector<zorvek::models::ObjModel*> models;
  zorvek::modelprojection::GLScene scene(models);  // no OpenGL calls before init()
  // The warp-back is built on the scene. Locals are destroyed in reverse order, so it goes first.
  WarpBack warpBack(cams.sensors, scene);
  EXPECT_EQ(messageOf<ModalitiesException>([&] { BackLeaf m(nullptr, 0); }), "Warp-back instance was NULL");
  EXPECT_EQ(messageOf<ModalitiesException>([&] { BackLeaf m(&warpBack, 2); }),
            "Camera index is greater than the sensors specified inside the given warp-back instance");
  BackLeaf m(&warpBack, 1);
  m.init();
  EXPECT_EQ(m.warpBack(), &warpBack);
  // A modality built on a warp-back has no warp, so code that calls getWarp() has to expect null
  // here.
  EXPECT_EQ(m.getWarp(), nullptr);
  EXPECT_EQ(m.getParameter<int>(Modality::construct_MeasRequest), 31);
  BackLeaf copy(m);
  // The copy refers to the same warp-back rather than to a duplicate, so that object must outlive
  // both.
  EXPECT_EQ(copy.warpBack(), &warpBack);
}

TEST(ModalityTest, AddChildBuildsTheTreeAndCameraSet) {
  TwoCameras cams;
  Probe parent(&cams.warp, 0);
  parent.init();
  auto c0 = leaf(&cams.warp, 0);
  auto c1 = leaf(&cams.warp, 1);
  // The child uses camera 1 and the parent camera 0, so the camera set shows whose index was
  // stored.
  parent.addChild(c1.get(), FEATURE_LEVEL);
  EXPECT_EQ(parent.getNChildren(), 1u);
  EXPECT_EQ(c1->getParent(), &parent);
  ASSERT_EQ(parent.featEntries(), 1u);
  // One record exists as soon as the child is added. A Likelihood, by contrast, leaves the list
  // empty until its first evaluation.
  ASSERT_EQ(parent.featRecords(0).size(), 1u);
  EXPECT_EQ(parent.featRecords(0)[0]->nMeas, 1u);
  EXPECT_TRUE(parent.featRecords(0)[0]->Z.empty());
  EXPECT_EQ(parent.camSet(), (std::set<int>{1}));  // the children's cameras, not its own

  parent.addChild(c0.get(), PIXEL_LEVEL);
  // Indices are counted per level, so the pixel child and the feature child are both number 0.
  EXPECT_EQ(parent.getChildModalityPixel(0), c0.get());
  EXPECT_EQ(parent.getChildModalityFeature(0), c1.get());
  std::set<int> all;
  // The set is filled through the pointer, which is why a null argument is refused below.
  parent.getCamIdx(&all);
  EXPECT_EQ(all, (std::set<int>{0, 1}));
  EXPECT_EQ(messageOf<ModalitiesException>([&] { parent.getCamIdx(nullptr); }),
            "ERROR: no output cam Idx vector provided!");
  EXPECT_EQ(messageOf<ModalitiesException>([&] { parent.getChildModalityObject(0); }),
            "ERROR: too high index number in getChildModality");
  EXPECT_EQ(messageOf<ModalitiesException>([&] { c0->getChildModalityFeature(0); }),
            "ERROR: too high index number in getChildModality");
}

TEST(ModalityTest, AddChildRefusalsChangeNothing) {
  TwoCameras cams;
  Probe parent(&cams.warp, 0);
  auto c = leaf(&cams.warp, 1);
  EXPECT_EQ(messageOf<ModalitiesException>([&] { parent.addChild(nullptr, PIXEL_LEVEL); }),
            "no child feature provided!");
  // The level is examined before the child is linked. Otherwise the child would be left with a
  // parent that does not list it.
  EXPECT_EQ(messageOf<ModalitiesException>([&] { parent.addChild(c.get(), static_cast<T_LEVEL>(3)); }),
            "addChild(): Level not handled yet, exiting.");
  EXPECT_EQ(c->getParent(), nullptr);
  EXPECT_EQ(parent.getNChildren(), 0u);

  // A modality that has a parent cannot take children.
  Probe top(&cams.warp, 0);
  // From here on the parent is closed for new children. A branch therefore has to be given its
  // children before it is attached to the node above it.
  top.addChild(&parent, FEATURE_LEVEL);
  EXPECT_EQ(messageOf<ModalitiesException>([&] { parent.addChild(c.get(), PIXEL_LEVEL); }),
            "This way of building the pipeline is not implemented.");
  EXPECT_EQ(parent.getNChildren(), 0u);
  EXPECT_EQ(c->getParent(), nullptr);

  // A modality cannot be its own child (the walks over the tree would never end).
  Probe lone(&cams.warp, 0);
  // This node has no parent yet, so the refusal tested just before would not catch the case. It
  // needs a check of its own.
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lone.addChild(&lone, FEATURE_LEVEL); }),
            "Modality::addChild(): the child is this modality or one of its parents (a cycle)");
  EXPECT_EQ(lone.getNChildren(), 0u);
  EXPECT_EQ(lone.getParent(), nullptr);
}

TEST(ModalityTest, ForwardingReachesEveryChildInOrder) {
  TwoCameras cams;
  ScriptedModality parent(&cams.warp, 0);
  auto a = leaf(&cams.warp, 0), b = leaf(&cams.warp, 1), c = leaf(&cams.warp, 0);
  a->sampleResult = -1;  // results of children are ignored
  parent.addChild(a.get(), PIXEL_LEVEL);
  parent.addChild(b.get(), FEATURE_LEVEL);
  parent.addChild(c.get(), OBJECT_LEVEL);
  TargetPtrVector none;
  // The child's -1 does not come through. A Likelihood adds up the children's results for the same
  // call instead.
  EXPECT_EQ(static_cast<Modality&>(parent).sampleModelFeatures(none), 0);
  parent.invalidateFeatures();
  for (ScriptedModality* m : {a.get(), b.get(), c.get()}) EXPECT_EQ(m->invalidateCalls, 1);

  // The script does not read the targets themselves.
  TargetPtrVector three(3);
  // Children of all three levels receive the same target list and the same part index.
  EXPECT_EQ(parent.callChildrenMatches(three, 4), 0);
  for (ScriptedModality* m : {a.get(), b.get(), c.get()}) {
    EXPECT_EQ(m->matchCalls, 1);
    EXPECT_EQ(m->lastTargetCount, 3u);
    EXPECT_EQ(m->lastPart, 4u);
  }
}

TEST(ModalityTest, CallChildrenMatchesKeepsExistingRecords) {
  TwoCameras cams;
  Probe parent(&cams.warp, 0);
  auto a = leaf(&cams.warp, 0);
  parent.addChild(a.get(), FEATURE_LEVEL);
  // A copy of the pointer made before the first call, to recognise the record afterwards.
  const auto first = parent.featRecords(0)[0];
  TargetPtrVector three(3), one(1);
  // The list grows from one record to three. The existing one stays in front and two separate ones
  // are added, so no two targets write into the same record.
  parent.callChildrenMatches(three, 0);
  ASSERT_EQ(parent.featRecords(0).size(), 3u);
  EXPECT_EQ(parent.featRecords(0)[0], first);
  EXPECT_NE(parent.featRecords(0)[1], nullptr);
  EXPECT_NE(parent.featRecords(0)[1], parent.featRecords(0)[2]);
  // Shrinking drops records from the end and keeps the first. Likelihood::resizeMeasStructs()
  // differs, as it replaces them all.
  parent.callChildrenMatches(one, 0);
  ASSERT_EQ(parent.featRecords(0).size(), 1u);
  EXPECT_EQ(parent.featRecords(0)[0], first);
}

TEST(ModalityTest, ResetIterResetsLeavesOnly) {
  TwoCameras cams;
  ScriptedModality parent(&cams.warp, 0);
  auto a = leaf(&cams.warp, 0), b = leaf(&cams.warp, 0);
  parent.addChild(a.get(), FEATURE_LEVEL);
  parent.addChild(b.get(), OBJECT_LEVEL);
  a->bumpIter();
  b->bumpIter();
  // The parent's counter is raised too, so that its value of 1 after the reset proves it was
  // passed over.
  parent.bumpIter();
  parent.resetIter();
  EXPECT_EQ(a->getIter(), 0u);
  EXPECT_EQ(b->getIter(), 0u);
  EXPECT_EQ(parent.getIter(), 1u);
  a->bumpIter();
  // A node without children resets its own counter, even when it has a parent.
  a->resetIter();
  EXPECT_EQ(a->getIter(), 0u);
}

TEST(ModalityTest, ImagePreprocessingReachesTheConcreteOverload) {
  TwoCameras cams;
  ScriptedModality m(&cams.warp, 0);
  const Image frame(4, 3, 0, 8);
  Modality* base = &m;
  // The overload is chosen at compile time from the argument's type, here Image, and the virtual
  // call then reaches the subclass.
  base->preProcess(frame);  // through the base pointer: the subclass's image overload
  m.preProcess(frame);      // through the subclass: same
  EXPECT_EQ(m.imageCalls, 2);
  // The cast changes only the static type. The object is still an image, but the call now selects
  // the data overload, so the counter stays at 2.
  base->preProcess(static_cast<const CvData&>(frame));  // the data overload forwards to children only
  EXPECT_EQ(m.imageCalls, 2);

  // A parent hands data to its children's data overload, never to their image overload.
  ScriptedModality parent(&cams.warp, 0);
  auto child = leaf(&cams.warp, 0);
  parent.addChild(child.get(), PIXEL_LEVEL);
  // The parent runs its own image overload once and passes the frame on as plain data, which
  // leaves the child's image counter at 0.
  parent.preProcess(frame);
  EXPECT_EQ(parent.imageCalls, 1);
  EXPECT_EQ(child->imageCalls, 0);
}

TEST(ModalityTest, BaseMatchOperationsRefuse) {
  TwoCameras cams;
  struct Bare : Modality {
    using Modality::Modality;
    // Present only to make the class usable; nothing in this test clones it.
    Modality* clone() const override { return nullptr; }
  } bare(&cams.warp, 0);
  // Empty lists are enough, since the base operations refuse whatever they are given.
  TargetPtrVector none;
  zorvek::core::cvdata::T_MEAS_PIXPtrVector pix;
  zorvek::core::cvdata::T_MEAS_FEATPtrVector feat;
  zorvek::core::cvdata::T_MEAS_OBJPtrVector obj;
  EXPECT_EQ(messageOf<ModalitiesException>([&] { bare.matchPixLevel(none, pix, 0); }),
            "ERROR: matchPixelLevel is not supported by this modality or not implemented yet!");
  EXPECT_EQ(messageOf<ModalitiesException>([&] { bare.matchFeatLevel(none, feat, 0); }),
            "ERROR: matchFeatLevel is not supported by this modality or not implemented yet!");
  EXPECT_EQ(messageOf<ModalitiesException>([&] { bare.matchObjLevel(none, obj, 0); }),
            "ERROR: matchObjLevel is not supported by this modality or not implemented yet!");
}

TEST(ModalityTest, ClonedChildrenAreOwnedGivenChildrenAreNot) {
  TwoCameras cams;
  // Taken before the leaves exist, so the leaves themselves are part of the counts below.
  const int before = ScriptedModality::alive();
  auto a = leaf(&cams.warp, 1), b = leaf(&cams.warp, 0);
  {
    ScriptedModality parent(&cams.warp, 0);
    parent.init();
    parent.addChild(a.get(), FEATURE_LEVEL);
    parent.addChild(b.get(), OBJECT_LEVEL);
    {
      ScriptedModality copy(parent);  // the copy constructor copies no child
      EXPECT_EQ(copy.getNChildren(), 0u);
      // Copying a node with its children takes two steps, the copy constructor and then this call.
      copy.cloneChildrenFrom(parent);
      EXPECT_EQ(copy.getNChildren(), 2u);
      EXPECT_TRUE(copy.getOwnsChildren());
      EXPECT_NE(copy.getChildModalityFeature(0), a.get());
      EXPECT_EQ(copy.getChildModalityFeature(0)->getCamIndex(), 1);
      // Clones are linked to their new owner, not to the node they were cloned from.
      EXPECT_EQ(copy.getChildModalityFeature(0)->getParent(), &copy);
      std::set<int> cams01;
      // The camera set is filled again from the clones, which use cameras 1 and 0.
      copy.getCamIdx(&cams01);
      EXPECT_EQ(cams01, (std::set<int>{0, 1}));
      copy.cloneChildrenFrom(parent);  // has children already: nothing happens
      EXPECT_EQ(copy.getNChildren(), 2u);
      // Two leaves, the parent, the copy and its two clones make 6. A second round of cloning
      // would have given 8.
      EXPECT_EQ(ScriptedModality::alive(), before + 6);
    }
    EXPECT_EQ(ScriptedModality::alive(), before + 3);  // the copy deleted its clones
    // Cloning from a node leaves that node's own ownership flag as it was.
    EXPECT_FALSE(parent.getOwnsChildren());
  }
  EXPECT_EQ(ScriptedModality::alive(), before + 2);  // the application's children live on
}
