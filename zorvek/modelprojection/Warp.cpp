#include "zorvek/modelprojection/Warp.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/ModelProjectionException.h"

#include <algorithm>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>

namespace zorvek {
namespace modelprojection {

using core::cvdata::Pose;

namespace {

const char* const kUnsupportedPose =
    "ERROR: Handling of requested object pose representation not yet implemented! Make sure you have called "
    "WarpUpdate before!";

const uint32_t kProjectivePlaneType = 0x80000007u;

enum class PoseKind { ImagePlane, Projective, Spatial };

// Image-plane classes have a negative type code (bit 31), 3-D classes bit 30.
PoseKind poseKind(const Pose& pose) {
  const uint32_t type = pose.type();
  if (static_cast<int32_t>(type) < 0) {
    return type == kProjectivePlaneType ? PoseKind::Projective : PoseKind::ImagePlane;
  }
  if (type & core::cvdata::CvData::POSE_3D_BIT) {
    return PoseKind::Spatial;
  }
  throw ModelProjectionException(kUnsupportedPose);
}

// camT (column-major, T(r, c) = t[4c + r]) times (x, y, z, 1), row r.
inline double rowTimesPoint(const double* t, int r, double x, double y, double z) {
  return t[r] * x + t[4 + r] * y + t[8 + r] * z + t[12 + r];
}

// The 12 screen Jacobian rows of one camera and link (row 3c + r holds M_j(r, c) at entry j).
struct JacRows {
  const double* row[12];
  std::size_t dof;

  explicit JacRows(const core::cvdata::CamJacRows<double>& m) : dof(m.dof()) {
    for (int i = 0; i < 12; ++i) {
      row[i] = m[i].data();
    }
  }
  // (M_j p)_r for p = (x, y, z, 1).
  double times(int r, std::size_t j, double x, double y, double z) const {
    return row[r][j] * x + row[3 + r][j] * y + row[6 + r][j] * z + row[9 + r][j];
  }
};

// Image-plane projection of one point: u = X + cx, v = Y + cy with (X, Y) divided by the
// homogeneous row for the projective class only. t = camT (16, column-major), k = K (12,
// column-major); with m, sink(j, du_j, dv_j) receives the Jacobian.
template <class Sink>
void projectPlanePoint(bool projective, const double* t, const double* k, const JacRows* m, double x, double y,
                       double z, double* uv, Sink sink) {
  const double invW = projective ? 1.0 / rowTimesPoint(t, 3, x, y, z) : 1.0;
  const double u = rowTimesPoint(t, 0, x, y, z) * invW + k[6];
  const double v = rowTimesPoint(t, 1, x, y, z) * invW + k[7];
  uv[0] = u;
  uv[1] = v;
  if (!m) {
    return;
  }
  for (std::size_t j = 0; j < m->dof; ++j) {
    const double aj = m->times(0, j, x, y, z);
    const double bj = m->times(1, j, x, y, z);
    if (projective) {
      // Quotient rule for u = (X + cx W) / W: du = (a_j - u c_j) / W, c_j = dW/dq_j.
      const double cj = m->times(2, j, x, y, z);
      sink(j, (aj - u * cj) * invW, (bj - v * cj) * invW);
    } else {
      sink(j, aj, bj);
    }
  }
}

// 3-D projection of one point through P (3 x 4, column-major): (a, b, c) = P p, u = a / c,
// v = b / c; with m, the quotient rule with (a_j, b_j, c_j) = M_j p goes to sink.
template <class Sink>
void projectSpatialPoint(const double* P, const JacRows* m, double x, double y, double z, double* uv, Sink sink) {
  const double a = P[0] * x + P[3] * y + P[6] * z + P[9];
  const double b = P[1] * x + P[4] * y + P[7] * z + P[10];
  const double invC = 1.0 / (P[2] * x + P[5] * y + P[8] * z + P[11]);
  const double u = a * invC;
  const double v = b * invC;
  uv[0] = u;
  uv[1] = v;
  if (!m) {
    return;
  }
  for (std::size_t j = 0; j < m->dof; ++j) {
    const double aj = m->times(0, j, x, y, z);
    const double bj = m->times(1, j, x, y, z);
    const double cj = m->times(2, j, x, y, z);
    sink(j, (aj - u * cj) * invC, (bj - v * cj) * invC);
  }
}

// warpPoint's 3-D matrix: (a, b, c) = K (X, Y, Z, 1) with (X, Y, Z) rows 0..2 of camT p, i.e.
// P = K [camT rows 0..2; 0 0 0 1].
void spatialMatrixRigid(const double* t, const double* k, double* P) {
  for (int c = 0; c < 4; ++c) {
    const double last = c == 3 ? 1.0 : 0.0;
    for (int r = 0; r < 3; ++r) {
      P[3 * c + r] = k[r] * t[4 * c] + k[3 + r] * t[4 * c + 1] + k[6 + r] * t[4 * c + 2] + k[9 + r] * last;
    }
  }
}

// warpPoints' 3-D matrix P = K camT: dividing by (P p)_2 also divides the camera-frame point
// by its homogeneous row.
void spatialMatrixHomogeneous(const double* t, const double* k, double* P) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 3; ++r) {
      P[3 * c + r] = k[r] * t[4 * c] + k[3 + r] * t[4 * c + 1] + k[6 + r] * t[4 * c + 2] + k[9 + r] * t[4 * c + 3];
    }
  }
}

// t(r, c) = v[4c + r].
void columnMajorToTransform(const double* v, std::size_t n, math::Transform& t) {
  if (n < 16) {
    throw ModelProjectionException("Warp::copyVector2T(): " + std::to_string(n) + " values for a transform of 16");
  }
  for (unsigned c = 0; c < 4; ++c) {
    for (unsigned r = 0; r < 4; ++r) {
      t(r, c) = v[4 * c + r];
    }
  }
}

// A camera's sensorPosition() S taken apart for cameraFromLink: by columns, two rows at a time.
// Named members and straight-line code, so that a local one lives in registers.
#if defined(__SSE2__)
struct SensorColumns {
  // cKh = (S(2h, K), S(2h + 1, K)).
  __m128d c00, c01, c10, c11, c20, c21, c30, c31;
  explicit SensorColumns(const double* s)  // s row-major
      : c00(_mm_set_pd(s[4], s[0])),
        c01(_mm_set_pd(s[12], s[8])),
        c10(_mm_set_pd(s[5], s[1])),
        c11(_mm_set_pd(s[13], s[9])),
        c20(_mm_set_pd(s[6], s[2])),
        c21(_mm_set_pd(s[14], s[10])),
        c30(_mm_set_pd(s[7], s[3])),
        c31(_mm_set_pd(s[15], s[11])) {}
};
#else
struct SensorColumns {
  double rows[16];
  explicit SensorColumns(const double* s) { std::copy(s, s + 16, rows); }
};
#endif

// camT (column-major) = S worldT (worldT row-major): column c of camT is the sum over k, in
// order, of column k of S times worldT(k, c), the products and sums of math::Transform::compose
// for every element.
inline void cameraFromLink(const SensorColumns& S, const double* worldT, double* camT) {
  for (unsigned c = 0; c < 4; ++c) {
    const double w0 = worldT[c], w1 = worldT[4 + c], w2 = worldT[8 + c], w3 = worldT[12 + c];
#if defined(__SSE2__)
    const __m128d v0 = _mm_set1_pd(w0), v1 = _mm_set1_pd(w1), v2 = _mm_set1_pd(w2), v3 = _mm_set1_pd(w3);
    __m128d top = _mm_mul_pd(S.c00, v0);
    __m128d bottom = _mm_mul_pd(S.c01, v0);
    top = _mm_add_pd(top, _mm_mul_pd(S.c10, v1));
    bottom = _mm_add_pd(bottom, _mm_mul_pd(S.c11, v1));
    top = _mm_add_pd(top, _mm_mul_pd(S.c20, v2));
    bottom = _mm_add_pd(bottom, _mm_mul_pd(S.c21, v2));
    top = _mm_add_pd(top, _mm_mul_pd(S.c30, v3));
    bottom = _mm_add_pd(bottom, _mm_mul_pd(S.c31, v3));
    _mm_storeu_pd(camT + 4 * c, top);
    _mm_storeu_pd(camT + 4 * c + 2, bottom);
#else
    for (unsigned r = 0; r < 4; ++r) {
      const double* row = S.rows + 4 * r;
      camT[4 * c + r] = row[0] * w0 + row[1] * w1 + row[2] * w2 + row[3] * w3;
    }
#endif
  }
}

const auto kNoJacobian = [](std::size_t, double, double) {};

}  // namespace

Warp::Warp(std::vector<input::ImageSensor*>& sensors) : mSensors(&sensors) {}

Warp::~Warp() {}

input::ImageSensor* Warp::getImageSensor(unsigned i) const { return (*mSensors)[i]; }

unsigned Warp::getImageSensorCount() const { return static_cast<unsigned>(mSensors->size()); }

void Warp::createPoseCamData(Pose& pose) const {
  if (!pose.mForceCreateCamT) {
    return;
  }
  const std::size_t n = mSensors->size();
  pose.createCamTables(n);
  for (std::size_t i = 0; i < n; ++i) {
    const math::Matrix& k = (*mSensors)[i]->k_3x4();
    double* camK = pose.camKAt(i);
    for (unsigned c = 0; c < 4; ++c) {
      for (unsigned r = 0; r < 3; ++r) {
        camK[3 * c + r] = k(r, c);
      }
    }
  }
  pose.mForceCreateCamT = false;
}

inline void Warp::prepareUpdate(Pose& pose, std::size_t first, std::size_t last) const {
  if (pose.mForceCreateCamT) createPoseCamData(pose);
  for (std::size_t i = first; i < last; ++i) {
    pose.setJacScreenRefreshFlag(true, i);
  }
  if (pose.getUpdateIncFlag() != 3) {
    pose.preWarpUpdate();
  }
  if (pose.mUpdateFlag == Pose::WORLD_STALE) pose.refreshWorldT();
}

void Warp::warpUpdate(core::State& state, int cam) const {
  Pose& pose = *state.pose();
  const std::size_t first = cam < 0 ? 0 : static_cast<std::size_t>(cam);
  const std::size_t last = cam < 0 ? mSensors->size() : first + 1;
  // Where the first camera's transform is, looked up before the pose's update so that the
  // lookups do not wait for it; its values are read after.
  const std::vector<input::ImageSensor*>& sensors = *mSensors;
  const double* firstCamFromWorld = first < sensors.size() ? sensors[first]->sensorPosition().data() : nullptr;
  prepareUpdate(pose, first, last);
  const std::size_t links = pose.links();
  for (std::size_t i = first; i < last; ++i) {
    const SensorColumns S(i == first ? firstCamFromWorld : sensors[i]->sensorPosition().data());
    for (std::size_t link = 0; link < links; ++link) {
      cameraFromLink(S, pose.mWorldT[link].data(), pose.camTAt(i, link));
    }
  }
}

void Warp::warpUpdate(std::vector<boost::shared_ptr<core::State>>& states, int cam) const {
  const std::size_t first = cam < 0 ? 0 : static_cast<std::size_t>(cam);
  const std::size_t last = cam < 0 ? mSensors->size() : first + 1;
  if (states.empty() || last > mSensors->size()) {
    // Nothing to do, or a camera index the pose's flag accessor refuses: state by state.
    for (const boost::shared_ptr<core::State>& s : states) warpUpdate(*s, cam);
    return;
  }
  // The sensor transforms are the same for every state: taken apart once per call.
  std::vector<SensorColumns> sensors;
  sensors.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) sensors.emplace_back((*mSensors)[i]->sensorPosition().data());
  for (const boost::shared_ptr<core::State>& s : states) {
    Pose& pose = *s->pose();
    prepareUpdate(pose, first, last);
    const std::size_t links = pose.links();
    for (std::size_t i = first; i < last; ++i) {
      for (std::size_t link = 0; link < links; ++link) {
        cameraFromLink(sensors[i - first], pose.mWorldT[link].data(), pose.camTAt(i, link));
      }
    }
  }
}

void Warp::warpPoint(Pose& pose, const double* xyz, double* uv, std::vector<double>* du, std::vector<double>* dv,
                     int cam, int link) const {
  if (xyz == nullptr || uv == nullptr) {
    throw ModelProjectionException("Warp::warpPoint(): the point (xyz) or output (uv) array is null");
  }
  const PoseKind kind = poseKind(pose);
  const double* t = pose.getCamT(cam, link).data();
  const double* k = pose.getCamK(cam).data();
  double P[12];
  if (kind == PoseKind::Spatial) {
    spatialMatrixRigid(t, k, P);
  }
  if (!du || !dv) {
    if (kind == PoseKind::Spatial) {
      projectSpatialPoint(P, nullptr, xyz[0], xyz[1], xyz[2], uv, kNoJacobian);
    } else {
      projectPlanePoint(kind == PoseKind::Projective, t, k, nullptr, xyz[0], xyz[1], xyz[2], uv, kNoJacobian);
    }
    return;
  }
  if (pose.getJacScreenRefreshFlag(cam)) {
    updateScreenJacobians(pose, cam);
    pose.setJacScreenRefreshFlag(false, cam);
  }
  const JacRows m(pose.getJacScreen(cam, link));
  du->resize(m.dof, 0.0);
  dv->resize(m.dof, 0.0);
  double* duData = du->data();
  double* dvData = dv->data();
  const auto sink = [duData, dvData](std::size_t j, double a, double b) {
    duData[j] = a;
    dvData[j] = b;
  };
  if (kind == PoseKind::Spatial) {
    projectSpatialPoint(P, &m, xyz[0], xyz[1], xyz[2], uv, sink);
  } else {
    projectPlanePoint(kind == PoseKind::Projective, t, k, &m, xyz[0], xyz[1], xyz[2], uv, sink);
  }
}

void Warp::warpPoint(Pose& pose, const math::Vector4& p, math::Vector2& uv, std::vector<math::Vector2>* jac,
                     int cam, int link) const {
  const double xyz[3] = {p[0], p[1], p[2]};
  double out[2];
  if (!jac) {
    warpPoint(pose, xyz, out, nullptr, nullptr, cam, link);
  } else {
    std::vector<double> du, dv;
    warpPoint(pose, xyz, out, &du, &dv, cam, link);
    jac->resize(du.size());
    for (std::size_t j = 0; j < du.size(); ++j) {
      (*jac)[j][0] = du[j];
      (*jac)[j][1] = dv[j];
    }
  }
  uv[0] = out[0];
  uv[1] = out[1];
}

void Warp::warpPoints(Pose& pose, int n, const std::vector<double>& x, const std::vector<double>& y,
                      const std::vector<double>& z, std::vector<double>& u, std::vector<double>& v,
                      std::vector<std::vector<double>>* du, std::vector<std::vector<double>>* dv, int cam,
                      int link) const {
  const bool withJac = du && dv;
  const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (n < 0) throw ModelProjectionException("Warp::warpPoints(): n = " + std::to_string(n) + " is negative");
  if (x.size() < count || y.size() < count || z.size() < count || u.size() < count || v.size() < count ||
      (withJac && (du->size() < count || dv->size() < count))) {
    throw ModelProjectionException("Warp::warpPoints(): a vector holds fewer than n = " + std::to_string(n) +
                                   " entries");
  }
  const PoseKind kind = poseKind(pose);
  const double* t = pose.getCamT(cam, link).data();
  const double* k = pose.getCamK(cam).data();
  const bool spatial = kind == PoseKind::Spatial;
  const bool projective = kind == PoseKind::Projective;
  double P[12];
  if (spatial) {
    spatialMatrixHomogeneous(t, k, P);
  }
  double uv[2];
  if (!withJac) {
    for (std::size_t i = 0; i < count; ++i) {
      if (spatial) {
        projectSpatialPoint(P, nullptr, x[i], y[i], z[i], uv, kNoJacobian);
      } else {
        projectPlanePoint(projective, t, k, nullptr, x[i], y[i], z[i], uv, kNoJacobian);
      }
      u[i] = uv[0];
      v[i] = uv[1];
    }
    return;
  }
  if (pose.getJacScreenRefreshFlag(cam)) {
    updateScreenJacobians(pose, cam);
    pose.setJacScreenRefreshFlag(false, cam);
  }
  const JacRows m(pose.getJacScreen(cam, link));
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<double>& dui = (*du)[i];
    std::vector<double>& dvi = (*dv)[i];
    dui.resize(m.dof);
    dvi.resize(m.dof);
    double* duData = dui.data();
    double* dvData = dvi.data();
    const auto sink = [duData, dvData](std::size_t j, double a, double b) {
      duData[j] = a;
      dvData[j] = b;
    };
    if (spatial) {
      projectSpatialPoint(P, &m, x[i], y[i], z[i], uv, sink);
    } else {
      projectPlanePoint(projective, t, k, &m, x[i], y[i], z[i], uv, sink);
    }
    u[i] = uv[0];
    v[i] = uv[1];
  }
}

void Warp::updateScreenJacobians(Pose& pose, int cam) const {
  const PoseKind kind = poseKind(pose);
  const core::cvdata::CamValues<double> k = pose.getCamK(cam);
  // camT = S worldT, so dcamT/dq_j = S dT_j.
  const math::Transform camFromWorld((*mSensors)[static_cast<std::size_t>(cam)]->sensorPosition());
  const std::size_t dof = pose.dof();
  const int links = static_cast<int>(pose.links());
  math::Transform dT, sdT;
  for (int link = 0; link < links; ++link) {
    const core::cvdata::CamJacRows<double> m = pose.getJacScreen(cam, link);
    for (std::size_t j = 0; j < dof; ++j) {
      pose.getJacT(dT, j, link);
      math::Transform::compose(camFromWorld, dT, sdT);
      for (unsigned c = 0; c < 4; ++c) {
        if (kind != PoseKind::Spatial) {
          // M_j = P S dT_j, P = [[1, 0, 0, cx], [0, 1, 0, cy], [0, 0, 0, 1]].
          m[3 * c + 0][j] = sdT(0, c) + k[6] * sdT(3, c);
          m[3 * c + 1][j] = sdT(1, c) + k[7] * sdT(3, c);
          m[3 * c + 2][j] = sdT(3, c);
        } else {
          // M_j = K S dT_j.
          for (unsigned r = 0; r < 3; ++r) {
            m[3 * c + r][j] = k[r] * sdT(0, c) + k[3 + r] * sdT(1, c) + k[6 + r] * sdT(2, c) + k[9 + r] * sdT(3, c);
          }
        }
      }
    }
  }
}

void Warp::getPoseCameraT(Pose& pose, math::Transform& out, int cam, int link) const {
  const core::cvdata::CamValues<const double> camT = pose.getCamT(cam, link);
  columnMajorToTransform(camT.data(), camT.size(), out);
}

void Warp::getPoseWorldT(Pose& pose, math::Transform& out, std::vector<math::Transform>* jacT, int link) const {
  if (jacT) {
    const std::size_t dof = pose.dof();
    if (jacT->size() < dof) {
      throw ModelProjectionException("Warp::getPoseWorldT(): " + std::to_string(jacT->size()) +
                                     " derivative transforms for a pose of " + std::to_string(dof) + " dof");
    }
    for (std::size_t j = 0; j < dof; ++j) {
      pose.getJacT((*jacT)[j], j, link);
    }
  }
  pose.getWorldT(out, link);
}

void Warp::copyT2Vector(math::Transform& t, std::vector<double>& v) const {
  if (v.size() < 16) {
    throw ModelProjectionException("Warp::copyT2Vector(): " + std::to_string(v.size()) + " values for a transform of 16");
  }
  for (unsigned c = 0; c < 4; ++c) {
    for (unsigned r = 0; r < 4; ++r) {
      v[4 * c + r] = t(r, c);
    }
  }
}

void Warp::copyVector2T(std::vector<double>& v, math::Transform& t) const { columnMajorToTransform(v.data(), v.size(), t); }

}  // namespace modelprojection
}  // namespace zorvek
