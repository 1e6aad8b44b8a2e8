#ifndef ZORVEK_TESTS_TRACKER_LINEARSYSTEM_H
#define ZORVEK_TESTS_TRACKER_LINEARSYSTEM_H

// Fixtures for the Gaussian filters: a feature-level modality whose measurement is linear in
// the state data, a reference Kalman filter in plain doubles, and a scene with image-plane
// translation targets under a constant-velocity model (state (x, y, vx, vy), F = [I I; 0 I]).

#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modalities/Modality.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ConstantVelocityModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"

#include <boost/shared_ptr.hpp>

#include <memory>
#include <vector>

namespace zorvek {
namespace test {

// What LinearModality measures; shared by a modality and its clones, so a test can change it
// between frames after the tracker has cloned the likelihood.
struct LinearConfig {
  std::vector<std::vector<double>> A;  // row r: predicted value = A[r] . state data
  std::vector<double> z;               // measured values
  std::vector<double> precision;       // per row
  std::vector<int> assoc;              // per row; empty: every row associated
  std::vector<std::vector<double>> zById;  // when entry id is not empty, the z of that target id
  int jacRows = -1;                    // Jacobian rows written; -1: the state increment dimension
  int result = 0;                      // what a match returns
  int failTargetId = -1;               // a match over a list holding this id returns 1
  std::vector<unsigned> rowsPerCall;   // call i writes rowsPerCall[min(i, last)] rows; empty: all
  int calls = 0;
};

// Feature level, one value per feature: E = z - A s, Jac[c][r] = A[r][c] (the derivative with
// respect to the increment for additive poses and blocks), R = precision, assoc as configured.
class LinearModality : public modalities::Modality {
public:
  LinearModality(modelprojection::Warp* warp, boost::shared_ptr<LinearConfig> config);
  LinearModality(const LinearModality& other);
  Modality* clone() const override { return new LinearModality(*this); }

  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override;

  boost::shared_ptr<LinearConfig> config;
};

// Reference Kalman filter on a dense state, plain doubles, covariance form with an explicit
// Gauss-Jordan inverse of S.
struct RefKalman {
  typedef std::vector<std::vector<double>> Mat;
  std::vector<double> x;
  Mat P;

  void predict(const Mat& F, const Mat& Q);
  // Rows with precision 0 are skipped.
  void correct(const Mat& A, const std::vector<double>& z, const std::vector<double>& precision);
};

// One camera, one Warp, an object model of Pose2DTranslation under ConstantVelocityModel with
// pose noise q * I and velocity noise qv * I, and a likelihood with one LinearModality.
class LinearScene {
public:
  explicit LinearScene(double q = 0.5, double qv = 0.1);
  ~LinearScene();

  // n targets of the model (ids 0 .. n-1).
  models::TargetPtrVector makeTargets(size_t n);
  // A state of the model's structure with data (x, y, vx, vy).
  boost::shared_ptr<core::State> makeState(double x, double y, double vx, double vy) const;
  static boost::shared_ptr<math::SquareMatrix> makeCov(const std::vector<double>& diagonal);

  RefKalman::Mat F() const;
  RefKalman::Mat Q() const;

  std::vector<input::ImageSensor*> sensors;
  std::unique_ptr<input::ImageSensor> sensor;
  std::unique_ptr<modelprojection::Warp> warp;
  boost::shared_ptr<models::ConstantVelocityModel> dynamics;
  std::unique_ptr<models::ObjModel> model;
  boost::shared_ptr<LinearConfig> config;
  std::unique_ptr<LinearModality> modality;
  std::unique_ptr<modalities::Likelihood> likelihood;
  double q;
  double qv;
};

// Data vector of a state as plain doubles.
std::vector<double> stateData(const core::State& state);
RefKalman::Mat toMat(const math::Matrix& m);

}  // namespace test
}  // namespace zorvek

#endif
