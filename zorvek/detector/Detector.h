#ifndef ZORVEK_DETECTOR_DETECTOR_H
#define ZORVEK_DETECTOR_DETECTOR_H

#include <vector>

namespace zorvek {
namespace models {
class ObjModel;
}
namespace modalities {
class Likelihood;
}

namespace detector {

// Common base of the detectors: the caller's object-model list, the likelihood template and the
// likelihood instances made from it, one weight row per instance and the largest number of
// targets a detector is meant to create.
//
// Borrows the object-model vector (kept by reference and read at every call, so it must outlive
// the detector and may change between calls) and the template. Owns the instances (clones of the
// template) and deletes them; frees neither the object models nor the template. The weight rows
// mImplicitMeas start empty and nothing in this base fills them: a derived detector that wants
// per-hypothesis weights reads them from the targets. One thread.
class Detector {
public:
  explicit Detector(std::vector<models::ObjModel*>& objectModels);
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;
  // Deletes the likelihood instances.
  virtual ~Detector();

  // Every weight row gets nOfWeights entries (existing ones kept, new ones 0.0). A negative
  // count throws DetectorException ("Detector::resizeImplicitMeasurements(): nOfWeights -1 is
  // negative").
  virtual void resizeImplicitMeasurements(int nOfWeights);
  // Appends n clones of mLikelihoodTemplate to mLikelihoods and n empty weight rows. Throws
  // DetectorException "ERROR: No likelihood has been provided to this detector!" when no
  // template is set (and n > 0), adding nothing.
  virtual void addImplicitLikelihoodInstances(unsigned int n);
  // Largest number of targets a detector is meant to create; models::Target::maxNoTargets() by
  // default.
  virtual void setMaxNoTargets(unsigned int n);

  unsigned int getMaxNoTargets() const { return mMaxNoTargets; }

protected:
  // Borrowed; set by the derived constructor before it asks for instances.
  modalities::Likelihood* mLikelihoodTemplate;
  // Owned clones of the template.
  std::vector<modalities::Likelihood*> mLikelihoods;
  // One weight row per instance.
  std::vector<std::vector<double>> mImplicitMeas;
  // The caller's list.
  std::vector<models::ObjModel*>& mObjectModels;
  unsigned int mMaxNoTargets;
};

}  // namespace detector
}  // namespace zorvek

#endif
