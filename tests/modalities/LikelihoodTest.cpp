#include "zorvek/modalities/Likelihood.h"

#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "support/ScriptedModality.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace zorvek::core::cvdata;
using zorvek::modalities::Likelihood;
using zorvek::modalities::ModalitiesException;
using zorvek::modalities::Modality;
using zorvek::modelprojection::Warp;
using zorvek::models::TargetPtrVector;
using zorvek::test::ScriptedModality;

namespace {

struct LikelihoodTree : ::testing::Test {
  std::vector<zorvek::input::ImageSensor*> sensors{nullptr, nullptr};
  Warp warp{sensors};

  std::unique_ptr<ScriptedModality> leaf(int cam) {
    std::unique_ptr<ScriptedModality> m(new ScriptedModality(&warp, cam));
    m->init();
    return m;
  }
};

template <class F>
std::string messageOf(F f) {
  try {
    f();
  } catch (const ModalitiesException& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace

TEST_F(LikelihoodTree, CopyWithoutChildrenKeepsTheVarianceScale) {
  Likelihood lik;
  lik.init();
  lik.setParameter<double>(Likelihood::varianceScale, 2.5);
  std::unique_ptr<Likelihood> copy(lik.clone());
  EXPECT_EQ(copy->getNChildren(), 0u);
  EXPECT_FALSE(copy->getOwnsChildren());
  EXPECT_EQ(copy->getParameter<double>(Likelihood::varianceScale), 2.5);
}

TEST_F(LikelihoodTree, CopyClonesAndOwnsEveryChild) {
  auto pix = leaf(1), feat = leaf(0);
  pix->result = 7;  // part of the copied script
  Likelihood lik;
  lik.addChild(pix.get(), PIXEL_LEVEL, 0.5);
  lik.addChild(feat.get(), FEATURE_LEVEL, 2.0);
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
    EXPECT_NE(p.child, pix.get());
    EXPECT_NE(f.child, feat.get());
    EXPECT_EQ(p.weight, 0.5);
    EXPECT_EQ(f.weight, 2.0);
    EXPECT_EQ(p.child->getCamIndex(), 1);
    EXPECT_EQ(static_cast<ScriptedModality*>(p.child)->result, 7);
    // A copy of the copy owns its own clones.
    std::unique_ptr<Likelihood> again(copy.clone());
    EXPECT_EQ(ScriptedModality::alive(), before + 4);
  }
  EXPECT_EQ(ScriptedModality::alive(), before);  // clones deleted, the application's children live
  EXPECT_FALSE(lik.getOwnsChildren());
  EXPECT_EQ(lik.getChildModalityPixel(0).child, pix.get());
}

TEST_F(LikelihoodTree, AddChildChecksAndLeavesTheParentAlone) {
  Likelihood lik;
  auto c = leaf(0);
  EXPECT_EQ(messageOf([&] { lik.addChild(nullptr, PIXEL_LEVEL, 1.0); }), "addChild: no child feature is provided!");
  EXPECT_EQ(messageOf([&] { lik.addChild(c.get(), static_cast<T_LEVEL>(5), 1.0); }),
            "Likelihood::addChild(): Level not handled yet, exiting.");
  EXPECT_EQ(lik.getNChildren(), 0u);
  lik.addChild(c.get(), OBJECT_LEVEL, 1.0);
  EXPECT_EQ(c->getParent(), nullptr);
  EXPECT_EQ(lik.getNChildrenObject(), 1u);
  EXPECT_TRUE(lik.getChildModalityObject(0).meas.empty());  // records come with the first evaluation
  EXPECT_EQ(messageOf([&] { lik.getChildModalityObject(1); }), "ERROR: too high index number in getChildModality");
  EXPECT_EQ(messageOf([&] { lik.getChildModalityPixel(0); }), "ERROR: too high index number in getChildModality");
}

TEST_F(LikelihoodTree, ModelFeatureCallsSumTheChildrenResults) {
  Likelihood lik;
  TargetPtrVector none;
  EXPECT_EQ(messageOf([&] { lik.updateModelFeatures(none); }), "no child features in the Likelihood class!");
  EXPECT_EQ(messageOf([&] { lik.sampleModelFeatures(none); }), "no child features in the Likelihood class!");
  auto a = leaf(0), b = leaf(0);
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
  const auto first = lik.getChildModalityFeature(0).meas;
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]->nMeas, 1u);
  EXPECT_EQ(first[0]->featElementDim, 0u);
  lik.resizeMeasStructs(3);
  for (size_t i = 0; i < 3; ++i) EXPECT_NE(lik.getChildModalityFeature(0).meas[i], first[i]);
  EXPECT_EQ(lik.getChildModalityPixel(0).meas.size(), 3u);
  EXPECT_FALSE(lik.getChildModalityPixel(0).meas[2]->useEImage);
  EXPECT_EQ(lik.getChildModalityObject(0).meas[1]->measDim, 0u);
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
  EXPECT_EQ(a->lastPart, 3u);
}
