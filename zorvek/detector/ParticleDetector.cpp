/*
 * Searches for object poses by annealing a cloud of weighted particles and clustering what
 * remains. The targets given to detect must have gone through initialize, which sizes both their
 * hypothesis lists and mWeights. detect anneals the targets in place, then clusters clones of
 * them. mWeights links the two stages: each layer fills it from the first target's weights, and
 * the clustering pairs entry k with hypothesis k. Resampling changes which pose sits at index k,
 * so a layer has to end with the weighting.
 */
#include "zorvek/detector/ParticleDetector.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/detector/DetectorException.h"
#include "zorvek/math/Matrix.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/DynamicModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/output/Output.h"

#include <opencv2/core/core_c.h>
#include <opencv2/highgui/highgui_c.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <memory>
#include <string>

namespace zorvek {
namespace detector {

namespace {

// Factor by which every annealing layer shrinks the likelihood's variance scale.
constexpr double kAnnealingRate = 0.7;
// Mean-shift stopping rule: step length in pose data units, iteration cap.
constexpr double kMeanShiftTolerance = 0.001;
constexpr int kMeanShiftMaxIterations = 100;
const char* const kWindowName = "particles";

math::SquareMatrix diagonalCovariance(unsigned d, double value) {
  math::SquareMatrix c(d);
  for (unsigned i = 0; i < d; ++i) c(i, i) = value;
  return c;
}

}  // namespace

namespace {

// The settings the particle set and the dynamic model are built from, checked where they come in.
void checkParam(const ParticleDetector::Param& p) {
  if (p.nLayers < 0) {
    throw DetectorException("ParticleDetector::ParticleDetector(): number of annealing layers " +
                            std::to_string(p.nLayers) + " is negative");
  }
  // Zero is allowed here. The negated comparison is also true for NaN, which a plain "less than
  // zero" test would let through.
  if (!(p.initCovDiagonal >= 0.0) || !std::isfinite(p.initCovDiagonal)) {
    throw DetectorException("ParticleDetector::ParticleDetector(): initial covariance diagonal " +
                            std::to_string(p.initCovDiagonal) + " is negative or not finite");
  }
  // Only the values are checked here; the length has to wait for initialize, where the pose size
  // is known from the targets.
  for (size_t j = 0; j < p.uniformInitRange.size(); ++j) {
    if (!(p.uniformInitRange[j] >= 0.0) || !std::isfinite(p.uniformInitRange[j])) {
      throw DetectorException("ParticleDetector::ParticleDetector(): uniform initial range " + std::to_string(j) +
                              " = " + std::to_string(p.uniformInitRange[j]) + " is negative or not finite");
    }
  }
  if (!(p.msBandwidth > 0.0) || !std::isfinite(p.msBandwidth)) {
    throw DetectorException("ParticleDetector::ParticleDetector(): mean-shift bandwidth " +
                            std::to_string(p.msBandwidth) + " is not positive or not finite");
  }
}

}  // namespace

ParticleDetector::ParticleDetector(modalities::Likelihood* likelihood, modelprojection::Warp* warp, int camIdx,
                                   std::vector<models::ObjModel*>& objectModels, Param* param)
    : Detector(objectModels), mParam(), mWarp(warp), mCamIdx(camIdx), mStartVarianceScale(1.0) {
  if (likelihood == nullptr) throw DetectorException("ERROR: No likelihood has been provided to this detector!");
  // The count is later cast to size_t, where -1 would turn into the largest possible value, so
  // negatives must stop here.
  if (param != nullptr && param->nParticles < 0) {
    throw DetectorException("ParticleDetector::ParticleDetector(): number of particles " +
                            std::to_string(param->nParticles) + " is negative");
  }
  if (param != nullptr) checkParam(*param);
  mLikelihoodTemplate = likelihood;
  if (param != nullptr) mParam = *param;
  addImplicitLikelihoodInstances(1);
  // Read before any annealing runs, because annealedParticleFilter overwrites this same parameter
  // in the instance and leaves its last value there.
  mStartVarianceScale = mLikelihoods[0]->getParameter<double>(modalities::Likelihood::varianceScale);
}

ParticleDetector::~ParticleDetector() {}

int ParticleDetector::initialize(models::TargetPtrVector& targets) {
  assert(targets.size() > 0 && "targets.size() > 0");
  assert(mObjectModels.size() > 0 && "mObjectModels.size() > 0");
  const unsigned d = targets[0]->outputState()->poseDoF();
  // A detector built with a null param has an empty range list, so it gets past this test only for
  // a pose without degrees of freedom.
  if (mParam.uniformInitRange.size() != d)
    throw DetectorException("ERROR: size of uniform initial range values is different from the pose size!");

  models::DynamicModel* dynamics = mObjectModels[0]->getDynamicModel();
  dynamics->setFactor(1.0);
  dynamics->setCovariance(diagonalCovariance(d, mParam.initCovDiagonal));
  dynamics->setUniformRange(math::Vector(mParam.uniformInitRange));

  const size_t nParticles = static_cast<size_t>(mParam.nParticles);
  // With nParticles 4 each entry becomes 0.25. With 0 the old list stays, and checkParticleCount
  // then asks for no entries at all.
  if (nParticles != 0) mWeights.assign(nParticles, 1.0 / static_cast<double>(nParticles));

  for (const boost::shared_ptr<models::Target>& target : targets) {
    size_t n = nParticles;
    if (n != 0)
      target->resizeStateVec(n);
    else
      n = target->nofStates();
    target->resizeStateAuxVec(n);
    target->resizeActivePartitions(1);
    // The settings made above reach this sampling only if the target belongs to the first object
    // model; other targets sample with whatever their own dynamic model holds.
    models::DynamicModel* own = target->objModel()->getDynamicModel();
    for (size_t l = 0; l < n; ++l) {
      own->initSample(*target->state(l));
      target->setWeight(l, 1.0 / static_cast<double>(n));
    }
    // Sampling changed the poses, so the projections have to be brought up to date before they are
    // used.
    mWarp->warpUpdate(*target->stateVec(), -1);
    mWarp->warpUpdate(*target->outputState(), -1);
  }
  return 0;
}

void ParticleDetector::detect(const core::cvdata::Image& image, const models::TargetPtrVector& in,
                              models::TargetPtrVector& out) {
  // The annealing works on in's targets (the list is copied first, since in may be out); the
  // clustering on clones of them, so that emptying out cannot release what is being read.
  models::TargetPtrVector particleTargets(in);
  annealedParticleFilter(image, particleTargets);
  models::TargetPtrVector clones;
  clones.reserve(particleTargets.size());
  for (const boost::shared_ptr<models::Target>& target : particleTargets)
    clones.push_back(boost::shared_ptr<models::Target>(target->clone()));
  clusterParticles(clones, &out);
}

// Protects the loops that index state(k) and mWeights[k] up to nParticles. A surplus passes: with
// nParticles 300, a target of 400 hypotheses is accepted and one of 299 throws.
void ParticleDetector::checkParticleCount(const models::Target& first, const char* op) const {
  const size_t n = static_cast<size_t>(mParam.nParticles);
  if (first.nofStates() < n || mWeights.size() < n) {
    throw DetectorException(std::string(op) + ": the first target holds " + std::to_string(first.nofStates()) +
                            " particles and the detector " + std::to_string(mWeights.size()) + " weights, " +
                            std::to_string(n) + " needed; call initialize first");
  }
}

void ParticleDetector::annealedParticleFilter(const core::cvdata::Image& image, models::TargetPtrVector& targets) {
  assert(targets.size() > 0 && "targets.size() > 0");
  assert(mObjectModels.size() > 0 && "mObjectModels.size() > 0");
  checkParticleCount(*targets[0], "ParticleDetector::annealedParticleFilter()");
  const unsigned d = targets[0]->outputState()->poseDoF();
  mObjectModels[0]->getDynamicModel()->setCovariance(diagonalCovariance(d, mParam.initCovDiagonal));

  modalities::Likelihood* likelihood = mLikelihoods[0];
  // Every call starts from the same scale: the one left by the last call would make layer 0
  // as sharp as the last layer.
  likelihood->setParameter<double>(modalities::Likelihood::varianceScale, mStartVarianceScale);

  const bool showWindow = core::util::DebugDisplay::showWindows() && image.iplImage() != nullptr;
  std::unique_ptr<core::cvdata::Image> debugImage;
  if (showWindow) {
    // Poses are drawn into a copy so that the caller's image keeps its pixels.
    debugImage.reset(image.clone());
    cvNamedWindow(kWindowName, 1);
  }
  // beta starts at 1.0 whatever the start scale is. With a start scale of 2.0 and three layers,
  // the layers weigh with 2.0, 0.7 and 0.49, and 0.343 is left behind.
  double beta = 1.0;
  const size_t nParticles = static_cast<size_t>(mParam.nParticles);

  // With nLayers 0 the loop is skipped, so hypotheses and mWeights reach the clustering as they
  // were.
  for (int layer = 0; layer < mParam.nLayers; ++layer) {
    // The weighting loop indexes every target with the first target's hypothesis count, so the
    // counts have to agree.
    for (size_t t = 0; t < targets.size(); ++t)
      assert(targets[t]->nofStates() == targets[0]->nofStates() && "targets[t]->nofStates() == targets[0]->nofStates()");
    // Layer 0 has no weights from this image yet and starts from the hypotheses as given. Later
    // layers select by the weights of the layer before.
    if (layer > 0) resample(targets);

    // Propagation with process noise.
    for (const boost::shared_ptr<models::Target>& target : targets) {
      models::DynamicModel* dynamics = target->objModel()->getDynamicModel();
      for (const boost::shared_ptr<core::State>& s : *target->stateVec()) dynamics->propagate(*s, 1, nullptr, nullptr, nullptr);
      mWarp->warpUpdate(*target->stateVec(), -1);
    }

    if (showWindow) drawParticles(*debugImage, image, targets);

    // Weighting: hypothesis s of every target is evaluated together.
    for (size_t s = 0; s < targets[0]->nofStates(); ++s) {
      // Equal indices form one joint hypothesis: slot 0 of each target is pointed at its state s,
      // and the resulting weight goes back to index s. Two targets with 300 hypotheses need 300
      // evaluations, not 300 x 300.
      for (const boost::shared_ptr<models::Target>& target : targets) target->setActiveState(0, target->state(s));
      likelihood->implicitModel(targets, 0);
      for (const boost::shared_ptr<models::Target>& target : targets) target->setWeight(s, target->activeWeight(0));
    }
    // resample compares cumulative weights with points between 0 and 1, so each target's weights
    // must sum to 1 before the next layer.
    for (const boost::shared_ptr<models::Target>& target : targets) target->normalizeWeights();

    // The clustering and the drawing weigh particle k of the first target by its normalised
    // likelihood weight.
    const std::vector<double>& firstWeights = *targets[0]->weightVec();
    const size_t nCopy = std::min(nParticles, firstWeights.size());
    std::copy(firstWeights.begin(), firstWeights.begin() + static_cast<long>(nCopy), mWeights.begin());
    // The first target may hold more than nParticles hypotheses, and the copied part then sums to
    // less than 1. Of 0.4, 0.3, 0.2, 0.1 with nParticles 2, the copied 0.4 and 0.3 become about
    // 0.571 and 0.429.
    double sum = 0.0;
    for (size_t k = 0; k < nParticles; ++k) sum += mWeights[k];
    // A zero sum leaves the entries undivided, which avoids filling mWeights with NaN.
    if (sum > 0.0)
      for (size_t k = 0; k < nParticles; ++k) mWeights[k] /= sum;

    beta *= kAnnealingRate;
    likelihood->setParameter<double>(modalities::Likelihood::varianceScale, beta);
  }

  if (showWindow) cvDestroyWindow(kWindowName);
}

void ParticleDetector::drawParticles(core::cvdata::Image& debugImage, const core::cvdata::Image& image,
                                     const models::TargetPtrVector& targets) {
  // Brightness is relative to the heaviest particle: weights 0.5 and 0.25 give red values 255 and
  // 127.
  const double maxWeight = getMaxWeight();
  // Starting again from the input image removes the poses drawn for the previous layer.
  cvCopy(image.iplImage(), debugImage.iplImage());
  const size_t nParticles = static_cast<size_t>(mParam.nParticles);
  for (size_t k = 0; k < nParticles; ++k) {
    // With no positive weight every particle is drawn dark.
    const int g = maxWeight > 0.0 ? static_cast<int>(255.0 * mWeights[k] / maxWeight) : 0;
    output::Output::drawPose(debugImage, mObjectModels[0]->getShapeApp(), mWarp, *targets[0]->state(k)->pose(), 1,
                             cvScalar(0, 0, g, 0), false, true, 0);
  }
  cvShowImage(kWindowName, debugImage.iplImage());
  // HighGUI paints the window only while events are processed, so this short wait is what makes
  // the picture appear.
  cvWaitKey(3);
}

void ParticleDetector::resample(models::TargetPtrVector& targets) {
  for (const boost::shared_ptr<models::Target>& target : targets) {
    const size_t n = target->nofStates();
    if (n == 0) continue;
    target->resizeStateAuxVec(n);
    const std::vector<double>& w = *target->weightVec();
    // The sums go into their own vector because w refers to the target's weight list, which
    // setWeight overwrites during the selection below.
    std::vector<double> c(n);
    c[0] = w[0];
    for (size_t j = 1; j < n; ++j) c[j] = c[j - 1] + w[j];
    // k is not reset between draws: both the draw points and the sums rise, so one pass serves all
    // draws. Weights 0.1, 0.6, 0.3 give sums 0.1, 0.7, 1.0; the points 0.25, 0.5, 0.75 select
    // indices 1, 1, 2. If all weights are zero, each draw selects the last index.
    size_t k = 0;
    for (size_t l = 0; l < n; ++l) {
      // The state is assigned by value into the auxiliary slot, so a hypothesis selected twice
      // yields two objects that propagation can move apart.
      const double u = static_cast<double>(l + 1) / static_cast<double>(n + 1);
      while (u > c[k] && k < n - 1) ++k;
      *target->stateAux(l) = *target->state(k);
      target->setWeight(l, 1.0 / static_cast<double>(n));
    }
    // The former hypotheses become the auxiliary states, to be overwritten by the next resampling.
    target->swapStateAndAuxVec();
  }
}

void ParticleDetector::clusterParticles(models::TargetPtrVector& particleTargets, models::TargetPtrVector* newTargets) {
  assert(particleTargets.size() > 0 && "targets.size() > 0");
  assert(mObjectModels.size() > 0 && "mObjectModels.size() > 0");
  if (newTargets == nullptr) throw DetectorException("ParticleDetector::clusterParticles(): newTargets is null");
  const boost::shared_ptr<models::Target> first = particleTargets[0];
  checkParticleCount(*first, "ParticleDetector::clusterParticles()");

  // Columns hold the pose data (dimension() values, which setPoseData takes back).
  const unsigned dim = first->outputState()->pose()->dimension();
  const unsigned n = static_cast<unsigned>(mParam.nParticles);
  math::Matrix data(dim, n);
  math::Vector weights(n);
  math::Vector column(dim);
  for (unsigned j = 0; j < n; ++j) {
    first->state(j)->getPoseData(column);
    for (unsigned r = 0; r < dim; ++r) data(r, j) = column[r];
    // The pairing is by index, so the hypotheses must still be in the order they had when the last
    // layer was weighed.
    weights[j] = mWeights[j];
  }

  std::vector<math::Vector*> centres;
  std::vector<int> labels;
  const int nClusters = math::CV::meanShiftClustering(data, centres, labels, mParam.msBandwidth, mParam.msKernel,
                                                      kMeanShiftTolerance, kMeanShiftMaxIterations, weights, false);
  // Owns the centres from here on, whatever throws below.
  std::vector<std::unique_ptr<math::Vector>> owned(centres.begin(), centres.end());

  // Emptied only after the clustering has returned, so an exception up to that point leaves the
  // caller's list untouched. Starting from an empty list also lets index j address the target made
  // for cluster j.
  newTargets->clear();
  mObjectModels[0]->addNewTargets(static_cast<size_t>(nClusters), *newTargets);
  std::vector<boost::shared_ptr<core::State>> outputStates;
  for (int j = 0; j < nClusters; ++j) {
    const boost::shared_ptr<core::State> s = (*newTargets)[static_cast<size_t>(j)]->outputState();
    s->setPoseData(*owned[static_cast<size_t>(j)]);
    outputStates.push_back(s);
  }
  // One call projects all new output states, after the loop has given each its cluster centre.
  mWarp->warpUpdate(outputStates, -1);
}

// Taking the smaller of the two counts makes this usable before initialize: with an empty mWeights
// it returns 0.0.
double ParticleDetector::getMaxWeight() {
  const size_t n = std::min(static_cast<size_t>(mParam.nParticles), mWeights.size());
  double m = 0.0;
  for (size_t k = 0; k < n; ++k) m = std::max(m, mWeights[k]);
  return m;
}

}  // namespace detector
}  // namespace zorvek
