#ifndef ZORVEK_TESTS_TRACKER_TRACKERFIXTURES_H
#define ZORVEK_TESTS_TRACKER_TRACKERFIXTURES_H

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modalities/Modality.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/DynamicModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"

#include <boost/shared_ptr.hpp>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace zorvek {
namespace test {

// Deterministic dynamic model for 2-D translation poses: propagate moves the pose by a fixed
// step (with or without noise), and the state may carry further blocks of chosen sizes, which
// the model keeps. initSample is the base's (uniform range plus Gaussian covariance, both zero
// by default).
class StepModel : public models::DynamicModel {
public:
  explicit StepModel(double dx = 0.0, double dy = 0.0, std::vector<uint32_t> blocks = {})
      : models::DynamicModel(2), step{dx, dy}, mBlocks(std::move(blocks)) {}

  void propagate(core::State& state, int, math::Matrix**, math::Matrix**, math::Vector*) override {
    math::Vector delta(2);
    delta[0] = step[0];
    delta[1] = step[1];
    movePose(state, delta);
    ++propagateCalls;
  }
  std::vector<uint32_t> furtherBlockDimensions() const override { return mBlocks; }

  double step[2];
  int propagateCalls = 0;

private:
  std::vector<uint32_t> mBlocks;
};

// Pixel-level modality scoring a 2-D translation pose by its distance to a centre:
// residual = |(x, y) - centre| / sigma, R = 1, p0 = 0, so the implicit model gives the factor
// exp(-d^2 / (2 sigma^2)) / sqrt(2 pi). The same centre serves every target unless
// perTargetCentre holds one per target id.
class DistanceModality : public modalities::Modality {
public:
  DistanceModality(modelprojection::Warp* warp, double cx, double cy, double sigma)
      : modalities::Modality(warp, -1), centre{cx, cy}, sigma(sigma) {}
  DistanceModality(const DistanceModality& other)
      : modalities::Modality(other),
        centre{other.centre[0], other.centre[1]},
        sigma(other.sigma),
        perTargetCentre(other.perTargetCentre),
        matchCalls(other.matchCalls) {
    init();
  }
  Modality* clone() const override { return new DistanceModality(*this); }

  int matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                    size_t part) override {
    ++(*matchCalls);
    for (size_t t = 0; t < targets.size(); ++t) {
      math::Vector data(2);
      targets[t]->activeState(part)->getPoseData(data);
      const double* c = centre;
      const uint32_t id = targets[t]->getTargetId();
      if (id < perTargetCentre.size()) c = perTargetCentre[id].data();
      meas[t]->residual = std::hypot(data[0] - c[0], data[1] - c[1]) / sigma;
      meas[t]->R = 1.0;
      meas[t]->p0 = 0.0;
    }
    return 0;
  }

  double centre[2];
  double sigma;
  std::vector<std::array<double, 2>> perTargetCentre;
  // Shared by every clone, so that the test sees the calls of the tracker's clone.
  std::shared_ptr<int> matchCalls = std::make_shared<int>(0);
};

// Object model with a 2-D translation pose, the given dynamic model and no shape.
struct TranslationModel {
  explicit TranslationModel(boost::shared_ptr<models::DynamicModel> dyn = boost::shared_ptr<models::DynamicModel>(
                                new StepModel()))
      : dynamics(dyn), model(boost::shared_ptr<core::cvdata::ShapeAppearance>(), dyn,
                             core::cvdata::Pose2DTranslation()) {}

  models::TargetPtrVector targets(size_t n) {
    models::TargetPtrVector list;
    model.addNewTargets(n, list);
    return list;
  }

  boost::shared_ptr<models::DynamicModel> dynamics;
  models::ObjModel model;
};

// A state of the model's structure at (x, y).
inline boost::shared_ptr<core::State> stateAt(const models::ObjModel& model, double x, double y) {
  boost::shared_ptr<core::State> s(model.prototypeState().clone());
  math::Vector d(2);
  d[0] = x;
  d[1] = y;
  s->pose()->setData(d);  // through the pose: tests build non-finite states on purpose
  return s;
}

inline math::Vector poseData(const core::State& s) {
  math::Vector d(s.pose()->dimension());
  s.getPoseData(d);
  return d;
}

// Sets the particles of a target to the x positions given (y = 0) and the weights given.
inline void setParticles(models::Target& target, const std::vector<double>& xs, const std::vector<double>& weights) {
  target.resizeStateVec(xs.size());
  target.resizeStateAuxVec(xs.size());
  for (size_t i = 0; i < xs.size(); ++i) {
    math::Vector d(2);
    d[0] = xs[i];
    target.state(i)->setPoseData(d);
    target.setWeight(i, weights[i]);
  }
}

}  // namespace test
}  // namespace zorvek

#endif
