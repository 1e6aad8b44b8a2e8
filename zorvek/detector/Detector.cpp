/*
 * Keeps the likelihood instances and their weight rows in step: a clone of the template and an
 * empty row are appended together, and the destructor deletes the clones.
 */
#include "zorvek/detector/Detector.h"

#include "zorvek/detector/DetectorException.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/models/Target.h"

#include <string>

namespace zorvek {
namespace detector {

Detector::Detector(std::vector<models::ObjModel*>& objectModels)
    : mLikelihoodTemplate(nullptr), mObjectModels(objectModels), mMaxNoTargets(models::Target::maxNoTargets()) {}

Detector::~Detector() {
  for (modalities::Likelihood* l : mLikelihoods) delete l;
  mLikelihoods.clear();
}

void Detector::resizeImplicitMeasurements(int nOfWeights) {
  if (nOfWeights < 0)
    throw DetectorException("Detector::resizeImplicitMeasurements(): nOfWeights " + std::to_string(nOfWeights) +
                            " is negative");
  // A smaller count cuts the tail of a row. Rows added after this call stay empty until the next
  // one.
  for (std::vector<double>& row : mImplicitMeas) row.resize(static_cast<size_t>(nOfWeights), 0.0);
}

void Detector::addImplicitLikelihoodInstances(unsigned int n) {
  // Zero returns before the template is looked at, so a detector without a likelihood may ask for
  // none.
  if (n == 0) return;
  if (mLikelihoodTemplate == nullptr) throw DetectorException("ERROR: No likelihood has been provided to this detector!");
  for (unsigned int i = 0; i < n; ++i) {
    mLikelihoods.push_back(mLikelihoodTemplate->clone());
    mImplicitMeas.emplace_back();
  }
}

void Detector::setMaxNoTargets(unsigned int n) { mMaxNoTargets = n; }

}  // namespace detector
}  // namespace zorvek
