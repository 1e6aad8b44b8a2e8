/*
 * Supplies a linear measurement source and an independent dense Kalman filter, so that a tracker's
 * estimate can be compared with textbook arithmetic. LinearScene wires sensor, warp, motion model,
 * object model, modality and likelihood together, and its F() and Q() restate that motion model as
 * plain matrices. During a match, LinearModality reads each target's state through stateData and
 * fills the measurement from the shared LinearConfig. RefKalman takes the same kind of A, z and
 * precision, with predict moving x and P forward and correct folding a measurement in.
 */
#include "LinearSystem.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zorvek {
namespace test {

LinearModality::LinearModality(modelprojection::Warp* warp, boost::shared_ptr<LinearConfig> c)
    : Modality(warp, 0), config(c) {
  init();
}

// Copies the pointer, not the settings, so a clone also advances the same call counter.
LinearModality::LinearModality(const LinearModality& other) : Modality(other), config(other.config) { init(); }

int LinearModality::matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                                   size_t part) {
  LinearConfig& c = *config;
  // Counted before the early returns, so failed matches also use up an entry of rowsPerCall.
  const int call = c.calls++;
  for (const auto& t : targets) {
    if (static_cast<int>(t->getTargetId()) == c.failTargetId) return 1;
  }
  if (c.result != 0) return c.result;
  size_t rows = c.A.size();
  // With rowsPerCall {3, 1}, call 0 writes 3 rows and every later call writes 1. No entry may
  // exceed the number of rows in A, z or precision, which are indexed without a check.
  if (!c.rowsPerCall.empty()) rows = c.rowsPerCall[std::min<size_t>(call, c.rowsPerCall.size() - 1)];
  for (size_t t = 0; t < targets.size(); ++t) {
    const core::State& s = *targets[t]->activeState(part);
    const std::vector<double> data = stateData(s);
    const uint32_t id = targets[t]->getTargetId();
    const std::vector<double>& z = id < c.zById.size() && !c.zById[id].empty() ? c.zById[id] : c.z;
    const size_t J = c.jacRows < 0 ? s.stateIncDimension() : static_cast<size_t>(c.jacRows);
    core::cvdata::T_MEAS_FEAT& m = *meas[t];
    m.resizeAll(rows, 1, J, nullptr);
    for (size_t r = 0; r < rows; ++r) {
      double h = 0.0;
      for (size_t k = 0; k < data.size(); ++k) h += c.A[r][k] * data[k];
      m.Z[r] = z[r];
      m.H[r] = h;
      m.E[r] = z[r] - h;
      m.R[r] = c.precision[r];
      m.assoc[r] = c.assoc.empty() ? 1 : c.assoc[r];
      // Jacobian rows beyond the width of A are filled with zeros, so jacRows may exceed the state
      // size.
      for (size_t j = 0; j < J; ++j) m.Jac[j][r] = j < c.A[r].size() ? c.A[r][j] : 0.0;
    }
  }
  return 0;
}

namespace {

typedef RefKalman::Mat Mat;

Mat zeros(size_t r, size_t c) { return Mat(r, std::vector<double>(c, 0.0)); }

// Needs a non-empty b, since the result's width is read from b[0].
Mat mul(const Mat& a, const Mat& b) {
  Mat out = zeros(a.size(), b[0].size());
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t k = 0; k < b.size(); ++k)
      for (size_t j = 0; j < b[0].size(); ++j) out[i][j] += a[i][k] * b[k][j];
  return out;
}

Mat transpose(const Mat& a) {
  Mat out = zeros(a[0].size(), a.size());
  for (size_t i = 0; i < a.size(); ++i)
    for (size_t j = 0; j < a[0].size(); ++j) out[j][i] = a[i][j];
  return out;
}

// Gauss-Jordan with partial pivoting.
Mat inverse(Mat a) {
  const size_t n = a.size();
  Mat inv = zeros(n, n);
  for (size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
  for (size_t c = 0; c < n; ++c) {
    size_t p = c;
    for (size_t r = c + 1; r < n; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    // The pivot is the largest entry left in the column, so zero here means no row can supply one
    // and the matrix has no inverse.
    if (a[p][c] == 0.0) throw std::runtime_error("RefKalman: singular S");
    std::swap(a[c], a[p]);
    std::swap(inv[c], inv[p]);
    // Copied first, because the loop overwrites a[c][c] with 1 when j reaches c; f below is copied
    // for the same reason.
    const double d = a[c][c];
    for (size_t j = 0; j < n; ++j) {
      a[c][j] /= d;
      inv[c][j] /= d;
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a[r][c];
      for (size_t j = 0; j < n; ++j) {
        a[r][j] -= f * a[c][j];
        inv[r][j] -= f * inv[c][j];
      }
    }
  }
  return inv;
}

}  // namespace

void RefKalman::predict(const Mat& F, const Mat& Q) {
  // A separate vector keeps every row working from the old x; updating in place would feed new
  // positions into later rows.
  std::vector<double> nx(x.size(), 0.0);
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j < x.size(); ++j) nx[i] += F[i][j] * x[j];
  x = nx;
  P = mul(mul(F, P), transpose(F));
  for (size_t i = 0; i < P.size(); ++i)
    for (size_t j = 0; j < P.size(); ++j) P[i][j] += Q[i][j];
}

// Scalar example: x = 0, P = 1, A = 1, z = 2, precision 1 give S = 2 and K = 0.5, hence x = 1 and
// P = 0.5.
void RefKalman::correct(const Mat& A, const std::vector<double>& z, const std::vector<double>& precision) {
  Mat H;
  std::vector<double> e, var;
  for (size_t r = 0; r < A.size(); ++r) {
    if (precision[r] == 0.0) continue;
    H.push_back(A[r]);
    double h = 0.0;
    for (size_t k = 0; k < x.size(); ++k) h += A[r][k] * x[k];
    // Residuals are all taken against the predicted x, before the update below changes it.
    e.push_back(z[r] - h);
    // Precision is inverse variance: 4 becomes 0.25 on the diagonal of S. A zero would divide by
    // zero here, hence the skip above.
    var.push_back(1.0 / precision[r]);
  }
  // With no usable row, x and P stay as predicted; transpose could not read H[0] anyway.
  if (H.empty()) return;
  const Mat PHt = mul(P, transpose(H));
  Mat S = mul(H, PHt);
  for (size_t r = 0; r < S.size(); ++r) S[r][r] += var[r];
  const Mat K = mul(PHt, inverse(S));
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t r = 0; r < e.size(); ++r) x[i] += K[i][r] * e[r];
  const Mat KH = mul(K, H);
  Mat IKH = zeros(x.size(), x.size());
  for (size_t i = 0; i < x.size(); ++i)
    for (size_t j = 0; j < x.size(); ++j) IKH[i][j] = (i == j ? 1.0 : 0.0) - KH[i][j];
  P = mul(IKH, P);
}

LinearScene::LinearScene(double q_, double qv_) : q(q_), qv(qv_) {
  sensor.reset(new input::ImageSensor(640, 480, 500.0, 500.0, 320.0, 240.0));
  // The list must hold the sensor before the warp is built from it.
  sensors.push_back(sensor.get());
  warp.reset(new modelprojection::Warp(sensors));
  dynamics.reset(new models::ConstantVelocityModel(2));
  math::SquareMatrix c(2);
  c.setIdentity();
  c *= q;
  dynamics->setCovariance(c);
  math::SquareMatrix v(2);
  v.setIdentity();
  v *= qv;
  dynamics->setVelocityCovariance(v);
  model.reset(new models::ObjModel(boost::shared_ptr<core::cvdata::ShapeAppearance>(), dynamics,
                                   core::cvdata::Pose2DTranslation(0.0, 0.0)));
  config.reset(new LinearConfig());
  modality.reset(new LinearModality(warp.get(), config));
  likelihood.reset(new modalities::Likelihood());
  likelihood->addChild(modality.get(), core::cvdata::FEATURE_LEVEL, 1.0);
  likelihood->init();
}

// Members are destroyed in reverse order of declaration, so the likelihood goes before the
// modality it was handed, and the modality before its warp. Keep that order in the header.
LinearScene::~LinearScene() {}

models::TargetPtrVector LinearScene::makeTargets(size_t n) {
  models::TargetPtrVector targets;
  model->addNewTargets(n, targets);
  return targets;
}

boost::shared_ptr<core::State> LinearScene::makeState(double x, double y, double vx, double vy) const {
  boost::shared_ptr<core::State> s(model->prototypeState().clone());
  math::Vector d(4);
  d[0] = x;
  d[1] = y;
  d[2] = vx;
  d[3] = vy;
  s->setDataFromVector(d, -1);
  return s;
}

// Writes the diagonal only; the other entries stay as the matrix constructor leaves them.
boost::shared_ptr<math::SquareMatrix> LinearScene::makeCov(const std::vector<double>& diagonal) {
  boost::shared_ptr<math::SquareMatrix> P(new math::SquareMatrix(static_cast<unsigned>(diagonal.size())));
  for (size_t i = 0; i < diagonal.size(); ++i) (*P)(i, i) = diagonal[i];
  return P;
}

RefKalman::Mat LinearScene::F() const {
  Mat f = zeros(4, 4);
  for (size_t i = 0; i < 4; ++i) f[i][i] = 1.0;
  // Each position gains one step of its velocity: (1, 2, 3, 4) becomes (4, 6, 3, 4).
  f[0][2] = f[1][3] = 1.0;
  return f;
}

// Uses the same q and qv that the constructor gave the dynamics. Changing these members later
// alters this matrix but not the model, and the two would then disagree.
RefKalman::Mat LinearScene::Q() const {
  Mat m = zeros(4, 4);
  m[0][0] = m[1][1] = q;
  m[2][2] = m[3][3] = qv;
  return m;
}

std::vector<double> stateData(const core::State& state) {
  math::Vector d;
  state.getStateData(d, -1);
  return d.toStdVector();
}

RefKalman::Mat toMat(const math::Matrix& m) {
  Mat out = zeros(m.rows(), m.cols());
  for (unsigned r = 0; r < m.rows(); ++r)
    for (unsigned c = 0; c < m.cols(); ++c) out[r][c] = m(r, c);
  return out;
}

}  // namespace test
}  // namespace zorvek
