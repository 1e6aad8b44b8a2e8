// Every modality operation that needs init() refuses to run on a modality that was only
// constructed, with the library's exception and one message form.

#include "modalities/ColourGlFixture.h"
#include "support/MessageOf.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/ColorGMM.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_OBJ.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_PIX.h"
#include "zorvek/modalities/BackgroundSub.h"
#include "zorvek/modalities/ColourGMMGPU.h"
#include "zorvek/modalities/ColourHist2D.h"
#include "zorvek/modalities/ContourCCD.h"
#include "zorvek/modalities/ContourPointsGPU.h"
#include "zorvek/modalities/HarrisKeypoints.h"
#include "zorvek/modalities/HistoOrientedGrad.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modalities/Motion.h"
#include "zorvek/modalities/TemplateMap.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "zorvek/modelprojection/WarpBack.h"

#include <functional>
#include <memory>
#include <string>

namespace zorvek {
namespace test {
namespace {

using core::cvdata::Image;
using core::cvdata::T_MEAS_FEAT;
using core::cvdata::T_MEAS_FEATPtrVector;
using core::cvdata::T_MEAS_OBJ;
using core::cvdata::T_MEAS_OBJPtrVector;
using core::cvdata::T_MEAS_PIX;
using core::cvdata::T_MEAS_PIXPtrVector;
using namespace modalities;

// Public members: the table's rows reach them through a reference to the fixture.
class BeforeInitTest : public ColourGlTest {
public:
  using ColourGlTest::mModels;
  using ColourGlTest::mScene;
  using ColourGlTest::mWarp;

  // Builds what the rows borrow. The display check comes first because the renderer needs OpenGL,
  // and build() has to run before mScene is handed on.
  void SetUp() override {
    ZORVEK_SKIP_WITHOUT_DISPLAY();
    build();
    renderer.reset(new modelprojection::GLRenderer(&mWarp, mScene.get()));
    // The renderer is fully initialised so that a row can only fail on the modality's own missing
    // init(), not on a renderer that is not ready.
    renderer->init();
    targets = {target(1, cv::Vec3d(0.0, 0.0, 0.8))};
    // One record for the one target at each level. BackgroundSub::matchPixLevel, for example, also
    // throws on an empty record vector, and matching counts keep such errors out of the
    // comparison.
    featMeas = {boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(1, 0, 0, nullptr))};
    pixMeas = {boost::shared_ptr<T_MEAS_PIX>(new T_MEAS_PIX(false))};
    objMeas = {boost::shared_ptr<T_MEAS_OBJ>(new T_MEAS_OBJ(0, 0, nullptr))};
    warpBack.reset(new modelprojection::WarpBack(mSensors, *mScene));
  }
  // Releases in reverse order of creation, while the scene, warp and sensors of the base fixture
  // still exist. GoogleTest calls this even after a skip in SetUp(); resetting an empty pointer
  // then does nothing.
  void TearDown() override {
    warpBack.reset();
    renderer.reset();
  }

  // Index 0 of the only target. Both helpers read targets[0] unchecked, so they may be called only
  // once SetUp() has filled the vector.
  boost::shared_ptr<core::State> state() const { return targets[0]->state(0); }
  models::ObjModel& model() const { return *targets[0]->objModel(); }

  // Returns a new object on each call, so the instance a row uses has never seen init(). The
  // modality gets a raw renderer pointer and must be gone before TearDown(); in the rows it is a
  // temporary that dies with its statement.
  std::unique_ptr<ColourHist2D> colourHist() {
    // GoogleTest allows one stdout capture at a time, so it has to be closed again before this
    // helper returns and the next row opens another.
    testing::internal::CaptureStdout();  // the constructor prints "Test Passed"
    std::unique_ptr<ColourHist2D> m(new ColourHist2D(&mWarp, 0, renderer.get()));
    testing::internal::GetCapturedStdout();
    return m;
  }
  // Passes null as the last constructor argument, as contourPoints() does; construction alone has
  // to succeed, since only the later call is expected to throw.
  std::unique_ptr<ContourCCD> contourCcd() {
    return std::unique_ptr<ContourCCD>(new ContourCCD(mModels, &mWarp, mScene.get(), 0, nullptr));
  }

  std::unique_ptr<ContourPointsGPU> contourPoints() {
    return std::unique_ptr<ContourPointsGPU>(new ContourPointsGPU(mModels, &mWarp, mScene.get(), 0, nullptr));
  }

  // Borrows warpBack and renderer as raw pointers, so both must have been created by SetUp() and
  // must outlive the returned object.
  std::unique_ptr<HarrisKeypoints> harris() {
    return std::unique_ptr<HarrisKeypoints>(new HarrisKeypoints(warpBack.get(), 0, renderer.get()));
  }
  std::unique_ptr<TemplateMap> templateMap() { return std::unique_ptr<TemplateMap>(new TemplateMap(&mWarp, 0)); }

  std::unique_ptr<modelprojection::GLRenderer> renderer;
  std::unique_ptr<modelprojection::WarpBack> warpBack;
  models::TargetPtrVector targets;
  // The three record vectors serve the three matching levels: featMeas goes to matchFeatLevel(),
  // pixMeas to matchPixLevel() and objMeas to matchObjLevel().
  T_MEAS_FEATPtrVector featMeas;
  T_MEAS_PIXPtrVector pixMeas;
  T_MEAS_OBJPtrVector objMeas;
  // Handed by address to the ColourGMMGPU rows, hence a fixture member that outlives the
  // temporaries using it.
  core::cvdata::ColorGMM gmm{1, 2};
  // The grey frame goes to HistoOrientedGrad, Motion and the DrawContour() canvas, the colour
  // frame to the other image calls. No pixels are set here: the rows stop before the content
  // matters, and the one preProcess() that completes is checked only for not throwing.
  Image grey{kW, kH, 0, 8};
  Image colour{kW, kH, 2, 8};
};

// Pairs the full exception text with the call that must produce it. The lambdas capture nothing
// and receive the fixture as an argument, which is why it makes its members public.
struct Row {
  const char* expected;
  std::function<void(BeforeInitTest&)> call;
};

// Each row constructs a modality, skips init() and makes one call; the whole message is compared,
// so the class and method named in it must be right too. An operation that gains an init() check
// needs a row here.
TEST_F(BeforeInitTest, EveryOperationThatNeedsInitThrowsUntilInitRan) {
  typedef BeforeInitTest T;
  const Row rows[] = {
      {"ColourHist2D::preProcess(): init() must run first", [](T& f) { f.colourHist()->preProcess(f.colour); }},
      {"ColourHist2D::sampleModelFeatures(): init() must run first",
       [](T& f) { f.colourHist()->sampleModelFeatures(f.targets); }},
      {"ColourHist2D::updateModelFeatures(): init() must run first",
       [](T& f) { f.colourHist()->updateModelFeatures(f.targets); }},
      {"ColourHist2D::copyMTrack2MDetect(): init() must run first",
       [](T& f) { f.colourHist()->copyMTrack2MDetect(&f.targets); }},
      {"ColourHist2D::getImageHistogram(): init() must run first",
       [](T& f) {
         // A throwaway result local to the row; only the exception text is checked, not what the
         // vector holds.
         ColourHist2D::HistVector hists;
         f.colourHist()->getImageHistogram(f.state(), f.model(), hists);
       }},
      {"ColourHist2D::getRotatedImageOfLink(): init() must run first",
       [](T& f) {
         // None of the four gets a starting value, as the call is expected to throw before they
         // matter.
         double x, y, w, h;
         f.colourHist()->getRotatedImageOfLink(f.state(), f.model(), x, y, w, h, 0);
       }},
      {"ColourHist2D::matchFeatLevel(): init() must run first",
       [](T& f) { f.colourHist()->matchFeatLevel(f.targets, f.featMeas, 0); }},

      {"HistoOrientedGrad::preProcess(): init() must run first",
       [](T& f) { HistoOrientedGrad(&f.mWarp, 0).preProcess(f.grey); }},
      {"HistoOrientedGrad::computeModelFeatureFromIntegralHistogram(): init() must run first",
       [](T& f) {
         std::vector<double> hist;
         HistoOrientedGrad(&f.mWarp, 0).computeModelFeatureFromIntegralHistogram(f.state(), f.model(), hist);
       }},
      {"HistoOrientedGrad::computeModelFeatureFromImageGradients(): init() must run first",
       [](T& f) {
         std::vector<double> hist;
         // Null stands in for the image data, which suits only a call that stops at its init()
         // check. Moving that check behind the first use of the pointers would break this row.
         HistoOrientedGrad(&f.mWarp, 0).computeModelFeatureFromImageGradients(hist, nullptr, nullptr, 0, 0, 1, 1);
       }},
      {"HistoOrientedGrad::sampleModelFeatures(): init() must run first",
       [](T& f) { HistoOrientedGrad(&f.mWarp, 0).sampleModelFeatures(f.targets); }},
      {"HistoOrientedGrad::updateModelFeatures(): init() must run first",
       [](T& f) { HistoOrientedGrad(&f.mWarp, 0).updateModelFeatures(f.targets); }},
      {"HistoOrientedGrad::copyMTrack2MDetect(): init() must run first",
       [](T& f) { HistoOrientedGrad(&f.mWarp, 0).copyMTrack2MDetect(f.targets); }},
      {"HistoOrientedGrad::matchFeatLevel(): init() must run first",
       [](T& f) { HistoOrientedGrad(&f.mWarp, 0).matchFeatLevel(f.targets, f.featMeas, 0); }},

      {"Motion::preProcess(): init() must run first", [](T& f) { Motion(&f.mWarp, 0).preProcess(f.grey); }},
      {"Motion::matchPixLevel(): init() must run first",
       [](T& f) { Motion(&f.mWarp, 0).matchPixLevel(f.targets, f.pixMeas, 0); }},

      {"BackgroundSub::preProcess(): init() must run first",
       [](T& f) { BackgroundSub(&f.mWarp, f.mScene.get(), 0).preProcess(f.colour); }},
      {"BackgroundSub::matchPixLevel(): init() must run first",
       [](T& f) { BackgroundSub(&f.mWarp, f.mScene.get(), 0).matchPixLevel(f.targets, f.pixMeas, 0); }},

      // The colour-mixture modality keeps the text of its interface.
      {"System is not initialized! --> RUN init()",
       [](T& f) { ColourGMMGPU(&f.mWarp, 0, f.mScene.get(), &f.gmm).preProcess(f.colour); }},
      {"System is not initialized! --> RUN init()",
       [](T& f) { ColourGMMGPU(&f.mWarp, 0, f.mScene.get(), &f.gmm).matchPixLevel(f.targets, f.pixMeas, 0); }},

      {"ContourCCD::preProcess(): init() must run first", [](T& f) { f.contourCcd()->preProcess(f.colour); }},
      {"ContourCCD::sampleModelFeatures(): init() must run first",
       [](T& f) { f.contourCcd()->sampleModelFeatures(f.targets); }},
      {"ContourCCD::matchFeatLevel(): init() must run first",
       [](T& f) { f.contourCcd()->matchFeatLevel(f.targets, f.featMeas, 0); }},
      {"ContourCCD::DrawContour(): init() must run first",
       [](T& f) { f.contourCcd()->DrawContour(&f.grey, cvScalar(255, 255, 255, 0), 0); }},

      {"ContourPointsGPU::preProcess(): init() must run first", [](T& f) { f.contourPoints()->preProcess(f.colour); }},
      {"ContourPointsGPU::sampleModelFeatures(): init() must run first",
       [](T& f) { f.contourPoints()->sampleModelFeatures(f.targets); }},
      {"ContourPointsGPU::matchFeatLevel(): init() must run first",
       [](T& f) { f.contourPoints()->matchFeatLevel(f.targets, f.featMeas, 0); }},

      {"HarrisKeypoints::preProcess(): init() must run first", [](T& f) { f.harris()->preProcess(f.colour); }},
      {"HarrisKeypoints::detectKeypoints(): init() must run first",
       [](T& f) { f.harris()->detectKeypoints(f.colour, nullptr, nullptr, nullptr); }},
      {"HarrisKeypoints::updateModelFeatures(): init() must run first",
       [](T& f) { f.harris()->updateModelFeatures(f.targets); }},
      {"HarrisKeypoints::addKeyFrame(): init() must run first",
       [](T& f) { f.harris()->addKeyFrame(f.targets[0], &f.colour); }},
      {"HarrisKeypoints::sampleModelFeatures(): init() must run first",
       [](T& f) { f.harris()->sampleModelFeatures(f.targets); }},
      {"HarrisKeypoints::matchFeatLevel(): init() must run first",
       [](T& f) { f.harris()->matchFeatLevel(f.targets, f.featMeas, 0); }},
      {"HarrisKeypoints::matchObjLevel(): init() must run first",
       [](T& f) { f.harris()->matchObjLevel(f.targets, f.objMeas, 0); }},

      {"TemplateMap::preProcess(): init() must run first", [](T& f) { f.templateMap()->preProcess(f.colour); }},
      {"TemplateMap::updateAllTemplate(): init() must run first",
       [](T& f) { f.templateMap()->updateAllTemplate(f.targets); }},
      {"TemplateMap::updateModelFeatures(): init() must run first",
       [](T& f) {
         // Needs a named object because two calls go to the same instance: online template
         // updating is switched on first, so the check is exercised with that feature active. It
         // also relies on setParameter() being usable before init().
         std::unique_ptr<TemplateMap> m = f.templateMap();
         m->setParameter<bool>(TemplateMap::onlineTemplateUpdate, true);
         m->updateModelFeatures(f.targets);
       }},
      {"TemplateMap::matchFeatLevel(): init() must run first",
       [](T& f) { f.templateMap()->matchFeatLevel(f.targets, f.featMeas, 0); }},
      {"TemplateMap::LossDetect(): init() must run first", [](T& f) { f.templateMap()->LossDetect(f.targets); }},
      {"TemplateMap::MutualInformationNoJac(): init() must run first",
       [](T& f) { f.templateMap()->MutualInformationNoJac(); }},
      {"TemplateMap::SumSquaredDiffNoJac(): init() must run first", [](T& f) { f.templateMap()->SumSquaredDiffNoJac(); }},
      {"TemplateMap::NormalizedCrossCorrNoJac(): init() must run first",
       [](T& f) { f.templateMap()->NormalizedCrossCorrNoJac(); }},
      {"TemplateMap::matchObjLevel(): init() must run first",
       [](T& f) { f.templateMap()->matchObjLevel(f.targets, f.objMeas, 0); }},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rest. A call that runs through
  // yields "no exception" from messageOf, which then shows up as the mismatch.
  for (const Row& row : rows) EXPECT_EQ(messageOf<ModalitiesException>([&] { row.call(*this); }), row.expected);
}

// Walks one object through a failed init(), a refused call, a corrected parameter and a successful
// init(). Readiness may be recorded only once init() has completed; set any earlier, it would let
// preProcess() work on half-built state.
TEST_F(BeforeInitTest, AnInitThatThrowsLeavesTheModalityRefusingWork) {
  // A shadow type that needs a renderer, without one: init() throws part-way.
  testing::internal::CaptureStdout();
  // Built directly instead of through colourHist(), which would supply a renderer. The constructor
  // accepts null; the lack of a renderer surfaces only in init().
  ColourHist2D m(&mWarp, 0, nullptr);
  testing::internal::GetCapturedStdout();
  // Has to be set before init(), which decides from it whether a renderer is required.
  m.setParameter<ColourHist2D::shadowType>(ColourHist2D::construct_ShadowType, ColourHist2D::SHADOW_RENDERED);
  // Pins down the reason for the failure, so that the next check really starts from an init() that
  // broke off at the missing renderer.
  EXPECT_EQ(messageOf<ModalitiesException>([&] { m.init(); }), "ERROR: no GLRenderer class has been provided!");
  // Expects the same text as for an object on which init() was never called, so callers need not
  // tell the two situations apart.
  EXPECT_EQ(messageOf<ModalitiesException>([&] { m.preProcess(colour); }),
            "ColourHist2D::preProcess(): init() must run first");
  // Without shadows no renderer is needed, so the same object can be initialised at the second
  // attempt; a failed init() is not final.
  m.setParameter<ColourHist2D::shadowType>(ColourHist2D::construct_ShadowType, ColourHist2D::SHADOW_NONE);
  // Called outside messageOf, so an exception here fails the test at once.
  m.init();
  // The counterpart to the refusal above: same object, same image, and now the call completes,
  // which shows that the earlier exception came from the missing init() and not from the frame.
  EXPECT_EQ(messageOf<ModalitiesException>([&] { m.preProcess(colour); }), "no exception");
}

}  // namespace
}  // namespace test
}  // namespace zorvek
