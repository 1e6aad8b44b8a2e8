#include "zorvek/core/cvdata/pose/RigidMotion.h"

#include "zorvek/core/util/Exception.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

// Below this angle the Rodrigues coefficients use their Taylor series.
constexpr double kSmallAngle = 1e-2;

void mult3(const double* A, const double* B, double* C) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) C[3 * r + c] = A[3 * r] * B[c] + A[3 * r + 1] * B[3 + c] + A[3 * r + 2] * B[6 + c];
}

void skew(const double* w, double* K) {
  K[0] = 0.0;   K[1] = -w[2]; K[2] = w[1];
  K[3] = w[2];  K[4] = 0.0;   K[5] = -w[0];
  K[6] = -w[1]; K[7] = w[0];  K[8] = 0.0;
}

// a = sin(t)/t, b = (1 - cos(t))/t^2, and their derivatives divided by t:
// ca = a'(t)/t = (t cos t - sin t)/t^3, cb = b'(t)/t = (t sin t - 2 (1 - cos t))/t^4.
void coefficients(double t, double& a, double& b, double& ca, double& cb) {
  const double t2 = t * t;
  if (t < kSmallAngle) {
    a = 1.0 - t2 / 6.0 + t2 * t2 / 120.0;
    b = 0.5 - t2 / 24.0 + t2 * t2 / 720.0;
    ca = -1.0 / 3.0 + t2 / 30.0 - t2 * t2 / 840.0;
    cb = -1.0 / 12.0 + t2 / 180.0 - t2 * t2 / 6720.0;
    return;
  }
  const double s = std::sin(t), c = std::cos(t);
  const double h = std::sin(0.5 * t);
  const double oneMinusCos = 2.0 * h * h;  // avoids the cancellation of 1 - cos t
  a = s / t;
  b = oneMinusCos / t2;
  ca = (t * c - s) / (t2 * t);
  cb = (t * s - 2.0 * oneMinusCos) / (t2 * t2);
}

}  // namespace

void RigidMotion::requireSoundRotation(const double* w, const char* who, const char* op) {
  // Each component within the bound first, so that the squares cannot overflow.
  bool sound = true;
  for (int i = 0; i < 3; ++i) sound = sound && std::fabs(w[i]) <= kMaxAngle;
  if (sound && std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]) <= kMaxAngle) return;
  std::ostringstream msg;
  msg << who << "::" << op << "(): rotation vector (" << w[0] << ", " << w[1] << ", " << w[2]
      << ") is not finite or its angle exceeds " << kMaxAngle << " rad";
  throw Exception(msg.str());
}

void RigidMotion::exp(const double* w, double* R) {
  const double t = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  double a, b, ca, cb;
  coefficients(t, a, b, ca, cb);
  double K[9], K2[9];
  skew(w, K);
  mult3(K, K, K2);
  for (int i = 0; i < 9; ++i) R[i] = a * K[i] + b * K2[i];
  R[0] += 1.0;
  R[4] += 1.0;
  R[8] += 1.0;
}

void RigidMotion::expDerivative(const double* w, unsigned j, double* dR) {
  // R = I + a K + b K^2 with a, b functions of t = |w|:
  // dR/dw_j = a E + b (E K + K E) + ca w_j K + cb w_j K^2, E = [e_j]x.
  const double t = std::sqrt(w[0] * w[0] + w[1] * w[1] + w[2] * w[2]);
  double a, b, ca, cb;
  coefficients(t, a, b, ca, cb);
  double e[3] = {0.0, 0.0, 0.0};
  e[j] = 1.0;
  double K[9], K2[9], E[9], EK[9], KE[9];
  skew(w, K);
  skew(e, E);
  mult3(K, K, K2);
  mult3(E, K, EK);
  mult3(K, E, KE);
  for (int i = 0; i < 9; ++i) dR[i] = a * E[i] + b * (EK[i] + KE[i]) + ca * w[j] * K[i] + cb * w[j] * K2[i];
}

void RigidMotion::log(const double* R, double* w) {
  // v = vee(R - R^T) = 2 sin(t) axis, cos(t) = (trace - 1) / 2.
  const double v[3] = {R[7] - R[5], R[2] - R[6], R[3] - R[1]};
  const double s = 0.5 * std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const double c = std::max(-1.0, std::min(1.0, 0.5 * (R[0] + R[4] + R[8] - 1.0)));
  const double t = std::atan2(s, c);
  if (c > -0.9) {
    // t / sin(t) -> 1 for small angles.
    const double f = (s > 1e-300) ? 0.5 * t / s : 0.5;
    for (int i = 0; i < 3; ++i) w[i] = f * v[i];
    return;
  }
  // Near pi the antisymmetric part vanishes: the axis comes from the symmetric part,
  // k k^T = ((R + R^T)/2 - cos(t) I) / (1 - cos(t)).
  double B[9];
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col)
      B[3 * r + col] = (0.5 * (R[3 * r + col] + R[3 * col + r]) - (r == col ? c : 0.0)) / (1.0 - c);
  int i = 0;
  if (B[4] > B[3 * i + i]) i = 1;
  if (B[8] > B[3 * i + i]) i = 2;
  double k[3];
  const double ki = std::sqrt(std::max(B[3 * i + i], 0.0));
  for (int r = 0; r < 3; ++r) k[r] = (r == i) ? ki : B[3 * i + r] / ki;
  const double n = std::sqrt(k[0] * k[0] + k[1] * k[1] + k[2] * k[2]);
  double sign = (k[0] * v[0] + k[1] * v[1] + k[2] * v[2] < 0.0) ? -1.0 : 1.0;
  for (int r = 0; r < 3; ++r) w[r] = sign * t * k[r] / n;
}

void RigidMotion::compose(const double* base, const double* inc, double* out) {
  double Rb[9], Ri[9], R[9];
  exp(base + 3, Rb);
  exp(inc + 3, Ri);
  mult3(Ri, Rb, R);
  for (int i = 0; i < 3; ++i) out[i] = base[i] + inc[i];
  log(R, out + 3);
}

void RigidMotion::difference(const double* to, const double* from, double* inc) {
  double Rt[9], Rf[9], Rrel[9];
  exp(to + 3, Rt);
  exp(from + 3, Rf);
  // Rrel = Rt Rf^T
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      Rrel[3 * r + c] = Rt[3 * r] * Rf[3 * c] + Rt[3 * r + 1] * Rf[3 * c + 1] + Rt[3 * r + 2] * Rf[3 * c + 2];
  for (int i = 0; i < 3; ++i) inc[i] = to[i] - from[i];
  log(Rrel, inc + 3);
}

void RigidMotion::toTransform(const double* p, math::Transform& T) { toTransform(p, T.data()); }

void RigidMotion::toTransform(const double* p, double* T) {
  double R[9];
  exp(p + 3, R);
  // The last row (0, 0, 0, 1); the rest is written below.
  T[12] = T[13] = T[14] = 0.0;
  T[15] = 1.0;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) T[4 * r + c] = R[3 * r + c];
    T[4 * r + 3] = p[r];
  }
}

void RigidMotion::fromTransform(const math::Transform& T, double* p) { fromTransform(T.data(), p); }

void RigidMotion::fromTransform(const double* T, double* p) {
  double R[9];
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R[3 * r + c] = T[4 * r + c];
    p[r] = T[4 * r + 3];
  }
  log(R, p + 3);
}

void RigidMotion::derivatives(const double* base, const double* inc, math::Transform* dT) {
  double all[6 * 16];
  derivatives(base, inc, all);
  for (unsigned j = 0; j < 6; ++j) std::copy(all + 16 * j, all + 16 * (j + 1), dT[j].data());
}

void RigidMotion::derivatives(const double* base, const double* inc, double* dT) {
  // T = [exp(w) Rb, tb + v]: d/dv_j = e_j in the translation column, d/dw_j = [dexp_j Rb, 0].
  double Rb[9], dE[9], dR[9];
  exp(base + 3, Rb);
  std::fill(dT, dT + 6 * 16, 0.0);
  for (unsigned j = 0; j < 3; ++j) dT[16 * j + 4 * j + 3] = 1.0;
  for (unsigned j = 0; j < 3; ++j) {
    expDerivative(inc + 3, j, dE);
    mult3(dE, Rb, dR);
    double* d = dT + 16 * (3 + j);
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) d[4 * r + c] = dR[3 * r + c];
  }
}

bool RigidMotion::isRigid(const math::Transform& T, double tol) {
  for (int c = 0; c < 3; ++c)
    if (std::fabs(T(3, c)) > tol) return false;
  if (std::fabs(T(3, 3) - 1.0) > tol) return false;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      const double d = T(0, i) * T(0, j) + T(1, i) * T(1, j) + T(2, i) * T(2, j);
      if (std::fabs(d - (i == j ? 1.0 : 0.0)) > tol) return false;
    }
  }
  const double det = T(0, 0) * (T(1, 1) * T(2, 2) - T(1, 2) * T(2, 1)) -
                     T(0, 1) * (T(1, 0) * T(2, 2) - T(1, 2) * T(2, 0)) +
                     T(0, 2) * (T(1, 0) * T(2, 1) - T(1, 1) * T(2, 0));
  return det > 0.0;
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
