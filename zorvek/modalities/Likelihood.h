#ifndef ZORVEK_MODALITIES_LIKELIHOOD_H
#define ZORVEK_MODALITIES_LIKELIHOOD_H

#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_LIK.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_OBJ.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_PIX.h"
#include "zorvek/core/util/ParameterContainer.h"
#include "zorvek/models/Target.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorvek {
namespace modalities {

class Modality;

// Weighted child modality of a likelihood at one level, with one record per target (in the
// order of the target list of the last evaluation).
struct T_LIK_MODALITY_PIXEL {
  Modality* child;
  core::cvdata::T_MEAS_PIXPtrVector meas;
  double weight;
};
struct T_LIK_MODALITY_FEATURE {
  Modality* child;
  core::cvdata::T_MEAS_FEATPtrVector meas;
  double weight;
};
struct T_LIK_MODALITY_OBJECT {
  Modality* child;
  core::cvdata::T_MEAS_OBJPtrVector meas;
  double weight;
};

// Combines the measurements of weighted child modalities at the three levels, either into one
// stacked Gaussian measurement per target (explicitModel, for the Kalman and information
// filters) or into one weight per target (implicitModel, for the particle filters and the
// particle detector). Not a modality: it does not become its children's parent.
//
// Children given to addChild stay the caller's; a copy (clone) owns the clones of the source's
// children it made and deletes them. The records are owned by the child entries. Throws
// ModalitiesException; children's exceptions pass through. One thread.
class Likelihood : public core::util::ParameterContainer {
public:
  // Online parameter, default 1.0: every precision read from a record is divided by it. Read at
  // every evaluation, so a change takes effect at the next call.
  static constexpr unsigned int varianceScale = 0x10000;

  // No children; does not run init().
  Likelihood();
  // Clones every child of other at its level with its weight (each clone runs its init()), owns
  // the clones, copies varianceScale, then runs init().
  Likelihood(const Likelihood& other);
  Likelihood& operator=(const Likelihood&) = delete;
  ~Likelihood() override;

  // A new copy made by the copy constructor; the caller owns it.
  Likelihood* clone() const { return new Likelihood(*this); }

  void init() override;

  // Appends child at level (0 pixel, 1 feature, 2 object) with weight, the exponent of its factor
  // in the implicit model. Throws "addChild: no child feature is provided!" for a null child and
  // "Likelihood::addChild(): Level not handled yet, exiting." for another level, and for a
  // weight that is negative or not finite, changing nothing. The child's parent is not set; the
  // child stays the caller's.
  void addChild(Modality* child, core::cvdata::T_LEVEL level, double weight);

  // Gives every child n fresh records (previous records released).
  void resizeMeasStructs(size_t n);
  // Gives every child n records in the state of new ones, as resizeMeasStructs, but by
  // resetting the records it already holds (keeping their storage); a record that someone else
  // still holds is replaced by a new one. Both models start with it.
  void renewMeasStructs(size_t n);

  // The i-th entry of that level; throws "ERROR: too high index number in getChildModality"
  // when i is not below the level's count.
  T_LIK_MODALITY_PIXEL& getChildModalityPixel(size_t i);
  T_LIK_MODALITY_FEATURE& getChildModalityFeature(size_t i);
  T_LIK_MODALITY_OBJECT& getChildModalityObject(size_t i);

  // Pass on to every child (pixel, feature, object) and return the sum of their results. Throw
  // "no child features in the Likelihood class!" without children.
  int sampleModelFeatures(const models::TargetPtrVector& targets);
  int updateModelFeatures(const models::TargetPtrVector& targets);

  // Stacked measurement of every target for the Gaussian filters: runs every child's
  // invalidateFeatures() and match of its level on the targets' active states of partition
  // part, then fills out[t] (owned by the caller) with the rows of the pixel, feature and object
  // children in that order, each child a block of consecutive rows: Z, H, Jacobian (jacSize
  // rows), residuals E and precisions R / varianceScale as flags (MEAS_Z 1, MEAS_H 2,
  // MEAS_JACOBIAN 4, MEAS_RESIDUAL 8, MEAS_PRECISION 16) request. A pixel child's value k is
  // byte k of its images, its residual 2 (byte - 128) / 255. Association flags are always
  // written: a feature row takes its record's flag, pixel and object rows are 1. Weights are
  // not used.
  // Returns 0, or -1 when any child's match reported failure (non-zero), out then unchanged.
  // Throws when targets and out differ in length or out holds a null record (nothing runs), for
  // feature records with multiple hypotheses, children of differing Jacobian sizes, a pixel
  // child without residual image when residuals are requested, and records that hold fewer
  // values than their sizes give; out[t] of the failing target may then be partly written.
  int explicitModel(const models::TargetPtrVector& targets, std::vector<core::cvdata::T_MEAS_LIK*>& out, int flags,
                    size_t part);

  // Weight of every target: runs every child's invalidateFeatures() and match (results
  // ignored), then sets the active weight of partition part of target t to the product of the
  // children's factors, each raised to the child's weight. Returns 0. Throws without children,
  // for a pixel residual image with a value other than 0, 1, 2, a pixel false-alarm rate of 0
  // with a residual image, object records with multiple hypotheses, and records that hold fewer
  // values than their sizes give, and when a target's weight is not finite (a residual or
  // precision that is not finite); targets before the failing one keep their new weights.
  // An object record of dimension 0 contributes the factor 1; an associated feature value with
  // an empty hypothesis list counts as unassociated.
  int implicitModel(const models::TargetPtrVector& targets, size_t part);

  unsigned int getNChildren() const { return mNChildren; }
  unsigned int getNChildrenPixel() const { return mNChildrenPixel; }
  unsigned int getNChildrenFeature() const { return mNChildrenFeature; }
  unsigned int getNChildrenObject() const { return mNChildrenObject; }
  bool getOwnsChildren() const { return mOwnsChildren; }

private:
  // Common first phase: renewed records, then every child's invalidateFeatures() and match.
  // Returns true when every match returned 0.
  bool runChildren(const models::TargetPtrVector& targets, size_t part);
  // renewMeasStructs' work, inline where an evaluation renews its records.
  inline void renewAllRecords(size_t n);
  // sqrt((R / vs) / (2 pi)) of a scalar pixel record, kept for the (R, vs) bit patterns it was
  // last computed from: pixel modalities mostly report one precision at every evaluation.
  struct PixelNormalisation {
    uint64_t rBits = 0;
    uint64_t vsBits = 0;
    double s = 0.0;
    bool valid = false;
  };
  double pixelFactor(const core::cvdata::T_MEAS_PIX& m, double alpha, double vs, PixelNormalisation& norm) const;
  static double residualImageFactor(const core::cvdata::T_MEAS_PIX& m, double alpha, double vs);
  double featureFactor(const core::cvdata::T_MEAS_FEAT& m, double alpha, double vs) const;
  double objectFactor(const core::cvdata::T_MEAS_OBJ& m, double alpha, double vs) const;

  std::vector<T_LIK_MODALITY_PIXEL> mChildrenPixel;
  std::vector<T_LIK_MODALITY_FEATURE> mChildrenFeature;
  std::vector<T_LIK_MODALITY_OBJECT> mChildrenObject;
  unsigned int mNChildren;
  unsigned int mNChildrenPixel;
  unsigned int mNChildrenFeature;
  unsigned int mNChildrenObject;
  bool mOwnsChildren;
  std::vector<PixelNormalisation> mPixelNorms;  // one per pixel child
};

}  // namespace modalities
}  // namespace zorvek

#endif
