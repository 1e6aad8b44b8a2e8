/*
 * Checks how a Likelihood keeps its children and the measurement records it passes to them.
 * Children given by the application stay the application's property, whereas a copied Likelihood
 * clones them and deletes its clones; a count of living modalities makes this visible. Each child
 * entry holds the child, its weight and one record per target. Every evaluation must present those
 * records as new, which is tested with a modality that inspects and then overwrites whatever it
 * receives.
 */
#include "zorvek/modalities/Likelihood.h"

#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "support/ScriptedModality.h"
#include "support/TestTargets.h"
#include "support/MessageOf.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace zorvek::core::cvdata;
using zorvek::modalities::Likelihood;
using zorvek::modalities::ModalitiesException;
using zorvek::modalities::Modality;
using zorvek::modelprojection::Warp;
using zorvek::models::TargetPtrVector;
using zorvek::test::messageOf;
using zorvek::test::ScriptedModality;

namespace {

struct LikelihoodTree : ::testing::Test {
  // Two entries, so that leaves can be given camera 0 or 1.
  std::vector<zorvek::input::ImageSensor*> sensors{nullptr, nullptr};
  Warp warp{sensors};

  // The caller owns the leaf and has to keep it alive while a Likelihood points to it.
  std::unique_ptr<ScriptedModality> leaf(int cam) {
    std::unique_ptr<ScriptedModality> m(new ScriptedModality(&warp, cam));
    m->init();
    return m;
  }
};

}  // namespace

TEST_F(LikelihoodTree, CopyWithoutChildrenKeepsTheVarianceScale) {
  Likelihood lik;
  lik.init();
  lik.setParameter<double>(Likelihood::varianceScale, 2.5);
  std::unique_ptr<Likelihood> copy(lik.clone());
  EXPECT_EQ(copy->getNChildren(), 0u);
  // Ownership comes with cloned children. With none to clone the flag stays false, while the copy
  // in the next test reports true.
  EXPECT_FALSE(copy->getOwnsChildren());
  EXPECT_EQ(copy->getParameter<double>(Likelihood::varianceScale), 2.5);
}

TEST_F(LikelihoodTree, CopyClonesAndOwnsEveryChild) {
  auto pix = leaf(1), feat = leaf(0);
  pix->result = 7;  // part of the copied script
  Likelihood lik;
  lik.addChild(pix.get(), PIXEL_LEVEL, 0.5);
  lik.addChild(feat.get(), FEATURE_LEVEL, 2.0);
  // Counted after both leaves exist, so later differences come from clones alone.
  const int before = ScriptedModality::alive();
  {
    Likelihood copy(lik);
    EXPECT_EQ(ScriptedModality::alive(), before + 2);
    EXPECT_TRUE(copy.getOwnsChildren());
    EXPECT_EQ(copy.getNChildren(), 2u);
    EXPECT_EQ(copy.getNChildrenPixel(), 1u);
    EXPECT_EQ(copy.getNChildrenFeature(), 1u);
    EXPECT_EQ(copy.getNChildrenObject(), 0u);
    const auto& p = copy.getChildModalityPixel(0);
    const auto& f = copy.getChildModalityFeature(0);
    // Different addresses together with equal weights and camera show that the child was
    // duplicated rather than shared.
    EXPECT_NE(p.child, pix.get());
    EXPECT_NE(f.child, feat.get());
    EXPECT_EQ(p.weight, 0.5);
    EXPECT_EQ(f.weight, 2.0);
    EXPECT_EQ(p.child->getCamIndex(), 1);
    // The entry stores a base pointer, and the cast is valid because the clone has the type of the
    // leaf. Finding 7 shows that the copy took the child's own state along.
    EXPECT_EQ(static_cast<ScriptedModality*>(p.child)->result, 7);
    // A copy of the copy owns its own clones.
    std::unique_ptr<Likelihood> again(copy.clone());
    // Two clones belong to the first copy and two more to the second.
    EXPECT_EQ(ScriptedModality::alive(), before + 4);
  }
  EXPECT_EQ(ScriptedModality::alive(), before);  // clones deleted, the application's children live
  EXPECT_FALSE(lik.getOwnsChildren());
  EXPECT_EQ(lik.getChildModalityPixel(0).child, pix.get());
}

TEST_F(LikelihoodTree, AddChildChecksAndLeavesTheParentAlone) {
  Likelihood lik;
  auto c = leaf(0);
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.addChild(nullptr, PIXEL_LEVEL, 1.0); }),
            "addChild: no child feature is provided!");
  // The value is no handled level. The refusal must come before anything is stored, as the count
  // of 0 below confirms.
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.addChild(c.get(), static_cast<T_LEVEL>(5), 1.0); }),
            "Likelihood::addChild(): Level not handled yet, exiting.");
  EXPECT_EQ(lik.getNChildren(), 0u);
  lik.addChild(c.get(), OBJECT_LEVEL, 1.0);
  // A Likelihood does not register itself as parent, in contrast to Modality::addChild(), which
  // does.
  EXPECT_EQ(c->getParent(), nullptr);
  EXPECT_EQ(lik.getNChildrenObject(), 1u);
  EXPECT_TRUE(lik.getChildModalityObject(0).meas.empty());  // records come with the first evaluation
  // Indices count from 0 within one level: with a single object child, 1 is already past the end,
  // and pixel index 0 does not exist at all.
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.getChildModalityObject(1); }),
            "ERROR: too high index number in getChildModality");
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.getChildModalityPixel(0); }),
            "ERROR: too high index number in getChildModality");
}

TEST_F(LikelihoodTree, ModelFeatureCallsSumTheChildrenResults) {
  Likelihood lik;
  TargetPtrVector none;
  // The missing children are reported even though the target list is empty too.
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.updateModelFeatures(none); }),
            "no child features in the Likelihood class!");
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.sampleModelFeatures(none); }),
            "no child features in the Likelihood class!");
  auto a = leaf(0), b = leaf(0);
  // The other child keeps its default results, so the sums are 0 - 1 = -1 and 0 + 2 = 2. Feature
  // and object children both count.
  b->updateResult = -1;
  b->sampleResult = 2;
  lik.addChild(a.get(), FEATURE_LEVEL, 1.0);
  lik.addChild(b.get(), OBJECT_LEVEL, 1.0);
  EXPECT_EQ(lik.updateModelFeatures(none), -1);
  EXPECT_EQ(lik.sampleModelFeatures(none), 2);
}

TEST_F(LikelihoodTree, ResizeMeasStructsMakesFreshRecords) {
  Likelihood lik;
  auto a = leaf(0), b = leaf(0), c = leaf(0);
  lik.addChild(a.get(), PIXEL_LEVEL, 1.0);
  lik.addChild(b.get(), FEATURE_LEVEL, 1.0);
  lik.addChild(c.get(), OBJECT_LEVEL, 1.0);
  lik.resizeMeasStructs(3);
  // Copying the pointers keeps the first records alive, so new ones cannot turn up at the same
  // addresses and the comparison below means something.
  const auto first = lik.getChildModalityFeature(0).meas;
  ASSERT_EQ(first.size(), 3u);
  // A new feature record claims one measurement of dimension 0, so it holds no values.
  EXPECT_EQ(first[0]->nMeas, 1u);
  EXPECT_EQ(first[0]->featElementDim, 0u);
  // The size is unchanged, yet all the records must be replaced.
  lik.resizeMeasStructs(3);
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(lik.getChildModalityFeature(0).meas[i], first[i]);
  EXPECT_EQ(lik.getChildModalityPixel(0).meas.size(), 3u);
  EXPECT_FALSE(lik.getChildModalityPixel(0).meas[2]->useEImage);
  EXPECT_EQ(lik.getChildModalityObject(0).meas[1]->measDim, 0u);
}

namespace {

// In a new pixel record zImage and hImage exist as two separate objects without pixel data, while
// eImage is null. A record with both pointing at one image would not count as new.
bool isFresh(const T_MEAS_PIX& m) {
  return m.p0 == 0.0 && m.pFA == 0.0 && m.zImage && !m.zImage->iplImage() && m.hImage && !m.hImage->iplImage() &&
         m.zImage != m.hImage && m.residual == 0.0 && !m.eImage && m.jacImages.empty() && m.R == 0.0 &&
         m.nPixels == 0 && m.nFalseAlarmPixels == 0 && m.nMatchedPixels == 0 && m.nMissedPixels == 0 &&
         m.measSize == 0 && !m.useEImage;
}

// Here nMeas starts at 1, while the other sizes start at 0.
bool isFresh(const T_MEAS_FEAT& m) {
  return m.p0 == 0.0 && m.pFA == 0.0 && m.Zmh.empty() && m.Z.empty() && m.H.empty() && m.assoc.empty() &&
         m.Emh.empty() && m.E.empty() && m.Jac.empty() && m.R.empty() && !m.useMHypos && m.nMeas == 1 &&
         m.jacSize == 0 && m.featElementDim == 0;
}

bool isFresh(const T_MEAS_OBJ& m) {
  return m.Zmh.empty() && m.Z.empty() && m.H.empty() && m.Emh.empty() && m.E.empty() && m.Jac.empty() &&
         m.R.empty() && !m.useMHypos && m.jacSize == 0 && m.measDim == 0;
}

// Checks that every record it is handed is fresh, then fills it as a real modality would; keeps
// the records of the first evaluation.
struct ScribblingModality : ScriptedModality {
  using ScriptedModality::ScriptedModality;
  // Counted during the evaluation and compared once at the end of the test, after all rounds.
  int notFresh = 0;
  T_MEAS_PIXPtrVector keptPix;
  T_MEAS_FEATPtrVector keptFeat;

  int matchPixLevel(const TargetPtrVector&, T_MEAS_PIXPtrVector& meas, size_t) override {
    for (auto& m : meas) {
      if (!isFresh(*m)) ++notFresh;
      // zImage is changed in place while hImage is replaced by a new object. Restoring a record
      // has to undo both kinds of change.
      m->zImage->assign(cv::Mat(2, 2, CV_8UC1, cv::Scalar(9)));
      m->hImage.reset(new Image(3, 3, 0, 8));
      m->eImage.reset(new Image(3, 3, 0, 8));
      // Both entries share one image with hImage, so clearing through one pointer would reach the
      // others.
      m->jacImages.assign(2, m->hImage);
      m->useEImage = true;
      m->residual = m->R = 0.5;
      m->p0 = m->pFA = 0.25;
      m->nPixels = m->nMissedPixels = m->nMatchedPixels = m->nFalseAlarmPixels = 4;
      m->measSize = 4;
    }
    // Holding the pointers of the first evaluation lets the test see later whether those records
    // were altered.
    if (keptPix.empty()) keptPix = meas;
    return 0;
  }
  int matchFeatLevel(const TargetPtrVector&, T_MEAS_FEATPtrVector& meas, size_t) override {
    std::vector<size_t> hypos{2, 3};
    for (auto& m : meas) {
      if (!isFresh(*m)) ++notFresh;
      // Two features of dimension 2 give 4 values, with one hypothesis count per feature. The test
      // later expects these 4 entries in Emh and 6 Jacobian columns.
      m->resizeAll(2, 2, 6, &hypos);
      m->E.assign(4, 1.0);
      m->p0 = m->pFA = 0.25;
    }
    if (keptFeat.empty()) keptFeat = meas;
    return 0;
  }
  int matchObjLevel(const TargetPtrVector&, T_MEAS_OBJPtrVector& meas, size_t) override {
    for (auto& m : meas) {
      if (!isFresh(*m)) ++notFresh;
      m->resizeAll(3, 6, nullptr);
      m->E.assign(3, 0.5);
      m->R.assign(9, 1.0);
    }
    return 0;
  }
};

}  // namespace

// Records are reused between evaluations but every evaluation hands the children records in the
// state of new ones; records a child kept from an earlier evaluation are not touched.
TEST_F(LikelihoodTree, EveryEvaluationHandsOutRecordsInTheirNewState) {
  ScribblingModality pix(&warp, 0), feat(&warp, 0), obj(&warp, 0);
  Likelihood lik;
  // With weight 0 each factor becomes 1, so the overwritten values do not decide the outcome.
  lik.addChild(&pix, PIXEL_LEVEL, 0.0);
  lik.addChild(&feat, FEATURE_LEVEL, 0.0);
  lik.addChild(&obj, OBJECT_LEVEL, 0.0);
  zorvek::test::TestTargets targets(2);
  // The pixel and feature children hold on to the records of the first round, so the second round
  // needs others. Those are not held, which lets the third round reuse them, still filled with old
  // values.
  for (int round = 0; round < 3; ++round) {
    ASSERT_NO_THROW(lik.implicitModel(targets.list, 0)) << round;
    EXPECT_EQ(lik.getChildModalityObject(0).meas.size(), 2u);
  }
  // Going from two targets to one must also shorten the record lists.
  zorvek::test::TestTargets one(1);
  ASSERT_NO_THROW(lik.implicitModel(one.list, 0));
  EXPECT_EQ(lik.getChildModalityPixel(0).meas.size(), 1u);
  EXPECT_EQ(pix.notFresh + feat.notFresh + obj.notFresh, 0);
  ASSERT_EQ(pix.keptPix.size(), 2u);
  for (size_t t = 0; t < 2; ++t) {
    EXPECT_EQ(pix.keptPix[t]->measSize, 4u);
    ASSERT_TRUE(pix.keptPix[t]->zImage->iplImage());
    // The value 9 was written in place in the first round, so clearing that image during a later
    // round would show here.
    EXPECT_EQ(*pix.keptPix[t]->zImage->imageBuffer(), 9);
    EXPECT_TRUE(feat.keptFeat[t]->useMHypos);
    EXPECT_EQ(feat.keptFeat[t]->Emh.size(), 4u);
    EXPECT_EQ(feat.keptFeat[t]->Jac.size(), 6u);
  }
}

TEST_F(LikelihoodTree, EvaluationInvalidatesEachChildBeforeItsMatch) {
  Likelihood lik;
  auto a = leaf(0);
  lik.addChild(a.get(), FEATURE_LEVEL, 1.0);
  TargetPtrVector one(1);
  T_MEAS_LIK rec;
  std::vector<T_MEAS_LIK*> out{&rec};
  lik.explicitModel(one, out, 28, 3);
  EXPECT_EQ(a->invalidateCalls, 1);
  EXPECT_EQ(a->matchCalls, 1);
  // The part index given to explicitModel() has to arrive at the child unchanged.
  EXPECT_EQ(a->lastPart, 3u);
}
