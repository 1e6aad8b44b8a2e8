/*
 * Checks how the detector base manages its likelihoods: it clones a template on request, keeps one
 * weight row beside each clone and destroys the clones with itself. A thin subclass supplies the
 * template and exposes the protected lists, while a live-object count of the scripted modality
 * reveals clones being made and released.
 */
#include "zorvek/detector/Detector.h"

#include "zorvek/detector/DetectorException.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/Target.h"
#include "support/ScriptedModality.h"

#include <gtest/gtest.h>

#include <vector>

namespace zorvek {
namespace detector {
namespace {

// Opens the base's protected state to the test.
class OpenDetector : public Detector {
public:
  OpenDetector(std::vector<models::ObjModel*>& objModels, modalities::Likelihood* templ) : Detector(objModels) {
    // The base constructor receives only the object models, so the template is set here; with
    // null, adding instances throws.
    mLikelihoodTemplate = templ;
  }
  std::vector<modalities::Likelihood*>& instances() { return mLikelihoods; }
  std::vector<std::vector<double>>& rows() { return mImplicitMeas; }
  std::vector<models::ObjModel*>& objectModels() { return mObjectModels; }
};

TEST(DetectorTest, OwnsItsLikelihoodClonesAndBorrowsTheRest) {
  input::ImageSensor sensor(64, 48, 50.0, 50.0, 32.0, 24.0);
  std::vector<input::ImageSensor*> sensors{&sensor};
  modelprojection::Warp warp(sensors);
  test::ScriptedModality child(&warp, 0);
  modalities::Likelihood templ;
  templ.addChild(&child, core::cvdata::PIXEL_LEVEL, 1.0);
  std::vector<models::ObjModel*> objModels;
  // Counted once child exists, so later differences come from clones alone.
  const int before = test::ScriptedModality::alive();
  {
    OpenDetector d(objModels, &templ);
    EXPECT_EQ(models::Target::maxNoTargets(), d.getMaxNoTargets());
    d.addImplicitLikelihoodInstances(2);
    ASSERT_EQ(2u, d.instances().size());
    EXPECT_NE(&templ, d.instances()[0]);
    EXPECT_EQ(1u, d.instances()[1]->getNChildren());
    // Cloning is deep: two instances add two live modalities instead of sharing child.
    EXPECT_EQ(before + 2, test::ScriptedModality::alive());
    // One empty weight row per instance; resizing gives every row the count.
    ASSERT_EQ(2u, d.rows().size());
    EXPECT_TRUE(d.rows()[0].empty());
    d.resizeImplicitMeasurements(3);
    EXPECT_EQ(std::vector<double>(3, 0.0), d.rows()[1]);
    EXPECT_THROW(d.resizeImplicitMeasurements(-1), DetectorException);
    // The object-model list is the caller's, read as it is now.
    EXPECT_EQ(&objModels, &d.objectModels());
  }
  // Leaving the inner scope destroyed d, which brings the count back from before + 2 while templ
  // keeps its own child.
  EXPECT_EQ(before, test::ScriptedModality::alive());
  EXPECT_EQ(1u, templ.getNChildren());
}

TEST(DetectorTest, InstancesNeedATemplate) {
  std::vector<models::ObjModel*> objModels;
  OpenDetector d(objModels, nullptr);
  try {
    d.addImplicitLikelihoodInstances(1);
    FAIL() << "no exception";
  } catch (const DetectorException& e) {
    EXPECT_STREQ("ERROR: No likelihood has been provided to this detector!", e.what());
  }
  // The failed request leaves both lists empty, so instances and weight rows still match in
  // number.
  EXPECT_TRUE(d.instances().empty());
  EXPECT_TRUE(d.rows().empty());
}

}  // namespace
}  // namespace detector
}  // namespace zorvek
