#ifndef ZORVEK_MODELPROJECTION_WARP_H
#define ZORVEK_MODELPROJECTION_WARP_H

#include "zorvek/math/Transform.h"
#include "zorvek/math/Vector2.h"
#include "zorvek/math/Vector4.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <vector>

namespace zorvek {
namespace core {
class State;
namespace cvdata {
class Pose;
}
}  // namespace core
namespace models {
class ObjModel;
}
namespace input {
class ImageSensor;
}

namespace modelprojection {

// Camera projection of model points placed by a target's pose, with the derivatives of the
// pixel coordinates with respect to every pose degree of freedom (screen Jacobians).
//
// Warp borrows the caller's sensor vector (cameras indexed by camera index): the vector and the
// sensors must outlive the Warp; sensors appended later are seen. Everything that depends on a
// pose and a camera is cached inside the pose (its per-camera tables): warpUpdate writes the
// camera-from-object transforms camT, the projection operations only read them. Screen
// Jacobians are computed lazily, once per camera after each warpUpdate, on the first request
// that asks for both du and dv.
//
// Pose classes by type code: bit 31 set = image-plane (2-D) poses, u = X + cx, v = Y + cy with
// (X, Y) the camera-frame point; bit 30 set = 3-D poses, pinhole projection through K. The
// projective image-plane class 0x80000007 divides by the fourth homogeneous row of camT; its
// Jacobian carries the quotient-rule terms of that division, so that for every class the
// Jacobian is the derivative of the projection. Any other class throws
// ModelProjectionException.
//
// Frames: model coordinates of a link -> camera frame (camT) -> pixels. Stateless apart from the
// sensor list; runs on the caller's thread; two callers must not warp the same pose at once.
class Warp {
public:
  // Keeps the address of sensors (not owned, not copied).
  explicit Warp(std::vector<input::ImageSensor*>& sensors);
  virtual ~Warp();

  // Element i of the sensor vector; no bound check.
  input::ImageSensor* getImageSensor(unsigned i) const;
  unsigned getImageSensorCount() const;

  // Creates the pose's per-camera tables (K, camT, screen Jacobians, refresh flags) for the
  // current number of sensors, once: does nothing when they exist already.
  void createPoseCamData(core::cvdata::Pose& pose) const;

  // Brings the pose up to date (unless its update-increment flag is 3) and writes camT of every
  // link for camera cam, or for every camera when cam < 0; marks those cameras' screen Jacobians
  // stale. cam must be below the sensor count (asserted by the pose's flag accessor).
  void warpUpdate(core::State& state, int cam) const;
  // warpUpdate(*s, cam) for every state in order.
  void warpUpdate(std::vector<boost::shared_ptr<core::State>>& states, int cam) const;

  // Projects the model point xyz (3 values, model coordinates of the link) into uv (2 values,
  // pixels) for camera cam. When both du and dv are given they are resized to dof() and receive
  // du/dq_j and dv/dq_j; one null pointer means no Jacobian. Throws ModelProjectionException
  // for an unsupported pose class or a null xyz or uv, writing nothing. A 3-D point on the
  // camera's focal plane (depth 0) has no image: uv is then infinite or NaN, not an error, so
  // that callers projecting many points test the result (std::isfinite) and skip such points.
  void warpPoint(core::cvdata::Pose& pose, const double* xyz, double* uv, std::vector<double>* du,
                 std::vector<double>* dv, int cam, int link) const;
  // Same for a homogeneous point (its fourth component is not read); jac, if given, is resized
  // to dof() with jac[j] = (du/dq_j, dv/dq_j).
  void warpPoint(core::cvdata::Pose& pose, const math::Vector4& p, math::Vector2& uv,
                 std::vector<math::Vector2>* jac, int cam, int link) const;

  // Batch form for the points (x[i], y[i], z[i]), i < n, into (u[i], v[i]). u, v (and du, dv when
  // both are given) must already hold at least n entries, else ModelProjectionException; du[i]
  // and dv[i] are resized to dof(). The Jacobian refresh check runs once per batch. For 3-D
  // classes the camera-frame point is divided by its homogeneous coordinate (1 for rigid camT).
  void warpPoints(core::cvdata::Pose& pose, int n, const std::vector<double>& x, const std::vector<double>& y,
                  const std::vector<double>& z, std::vector<double>& u, std::vector<double>& v,
                  std::vector<std::vector<double>>* du, std::vector<std::vector<double>>* dv, int cam,
                  int link) const;

  // Recomputes the screen Jacobian matrices M_j (3 x 4) of camera cam for every link and degree
  // of freedom j, with dT_j = d worldT / d q_j and S = the camera's sensorPosition():
  // image-plane classes M_j = P S dT_j, P = [[1, 0, 0, cx], [0, 1, 0, cy], [0, 0, 0, 1]];
  // 3-D classes M_j = K S dT_j. S is included for image-plane classes too, since camT = S worldT
  // (identity S, the usual image-plane setup, gives P dT_j). Leaves the refresh flag alone.
  // Throws ModelProjectionException for an unsupported pose class.
  void updateScreenJacobians(core::cvdata::Pose& pose, int cam) const;

  // out = camT(cam, link), the camera-from-object transform written by the last warpUpdate.
  void getPoseCameraT(core::cvdata::Pose& pose, math::Transform& out, int cam, int link) const;
  // out = world-from-link transform; jacT, if given, must hold dof() transforms and receives
  // dT/dq_j.
  void getPoseWorldT(core::cvdata::Pose& pose, math::Transform& out, std::vector<math::Transform>* jacT,
                     int link) const;

  // Column-major copies between a 4x4 transform and 16 values: v[4c + r] = t(r, c). v must hold
  // 16 values.
  void copyT2Vector(math::Transform& t, std::vector<double>& v) const;
  void copyVector2T(std::vector<double>& v, math::Transform& t) const;

  // Screen bounds of one link in one camera, in pixels, not clipped to the image. The state must
  // have been through warpUpdate for camera cam. A null state or pose, or a model without shape
  // appearance, throws ModelProjectionException.

  // Axis-aligned box (corner x, y, width w, height h) of the projected corners of the link's
  // bounding box (4 corners at z = 0 for image-plane poses, 8 otherwise).
  void getScreenBoundingLimits(const boost::shared_ptr<core::State>& state, const models::ObjModel& model,
                               double& x, double& y, double& w, double& h, int cam, int link) const;
  // Projected link origin (cx, cy) and radius r: for image-plane poses the largest distance to
  // the projected half-extents along x and y, otherwise focal * bounding radius / depth.
  void getScreenBoundingCircle(const boost::shared_ptr<core::State>& state, const models::ObjModel& model,
                               double& cx, double& cy, double& r, int cam, int link) const;
  // Minimum-area rectangle (cvMinAreaRect2) of the projected corners rounded to integer pixels:
  // centre (cx, cy), w = the fitted box's height and h = its width (exchanged), angle in degrees
  // as OpenCV returns it. OpenCV 4.6 reports angles in (0, 90]; an axis-aligned 40 x 20 pixel
  // rectangle comes back as a 20 x 40 box at 90 degrees, so w = 40 and h = 20.
  void getScreenRotatedBoundingLimits(const boost::shared_ptr<core::State>& state, const models::ObjModel& model,
                                      double& cx, double& cy, double& w, double& h, double& angle, int cam,
                                      int link) const;
  // Axis-aligned box of the projected first end points of the edges of face faceId, projected
  // with link (not the face's own link). Throws ModelProjectionException "ERROR: Face id is too
  // high!" when faceId is not below the face count; outputs untouched then, and for a face
  // without edges.
  void getScreenBoundingLimitsOfFace(const boost::shared_ptr<core::State>& state, const models::ObjModel& model,
                                     unsigned faceId, double& x, double& y, double& w, double& h, int cam,
                                     int link) const;

protected:
  std::vector<input::ImageSensor*>* mSensors;

private:
  // warpUpdate's first part: tables created, refresh flags of cameras first..last-1 set, pose
  // brought up to date.
  inline void prepareUpdate(core::cvdata::Pose& pose, std::size_t first, std::size_t last) const;
};

}  // namespace modelprojection
}  // namespace zorvek

#endif
