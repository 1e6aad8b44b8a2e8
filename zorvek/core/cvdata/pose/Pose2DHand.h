#ifndef ZORVEK_CORE_CVDATA_POSE_POSE2DHAND_H
#define ZORVEK_CORE_CVDATA_POSE_POSE2DHAND_H

#include "zorvek/core/cvdata/pose/Pose.h"

#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {

// Image-plane articulated hand: the palm is link 0, the five fingers are links 1 to 5, each
// finger turning in the image plane about its own joint point on the palm. Three sizes of data
// (additive increments, dof() == dimension()); angles in degrees, counter-clockwise as seen in
// the image, R(a) = [[cos a, sin a], [-sin a, cos a]] (x right, y down); (x, y) is the offset in
// pixels of the model origin from the principal point.
//
//   d = 4:  (s, a, x, y)                     palm and fingers move as one: P(p) = (x, y) + s R(a) p
//   d = 9:  (s, a, x, y, f1, ..., f5)        palm P as for d = 4; finger k turns by f_k about j_k
//   d = 20: (sx, sy, a, x, y, then per finger k the triple (l_k, w_k, f_k))
//           palm P(p) = (x, y) + R(a) diag(sx, sy) p; finger k is scaled by l_k along and w_k
//           across its rest direction, then turned by f_k, about j_k
//
// Link k >= 1 maps a model point p to P(F_k(p)) with F_k(p) = j_k + R(f_k) B_k (p - j_k), where
// B_k = R(t_k) diag(w_k, l_k) R(-t_k) (identity for d = 4 and 9) and the finger's rest direction
// is R(t_k) (0, -1) (t_k = 0: pointing up in the image). Z = the model's z (pz). The joints
// (j_k, t_k) are fixed by the constructor; standardJoints gives those of ShapeFactory::hand.
// The reference pose (scale 1, all angles 0, at the principal point) is data (1, 0, ...) for
// d = 4 and 9, and ones at 0, 1, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18 for d = 20.
class Pose2DHand : public Pose {
public:
  static constexpr uint32_t TYPE = POSE_2D_BIT | 0x11u;
  static constexpr unsigned FINGERS = 5;

  // Joint of one finger: its point (x, y) in model coordinates and its rest direction t (degrees).
  struct Joint {
    double x;
    double y;
    double direction;
  };

  // The joints of ShapeFactory::hand(palmSize), fingers in link order (thumb first).
  static std::vector<Joint> standardJoints(double palmSize = 100.0);

  // Reference pose of the given dimension (4, 9 or 20; core::Exception otherwise) with
  // FINGERS joints (core::Exception for another count or a non-finite joint).
  explicit Pose2DHand(uint32_t dimension = 9, const std::vector<Joint>& joints = standardJoints());

  Pose* clone() const override;
  void assign(const Pose& other) override;
  bool assignWithoutTransforms(const Pose& other, std::size_t cams) override;

  const std::vector<Joint>& joints() const { return mJoints; }

  // Closed form from point pairs: the palm is fitted to the points on link 0 (for d = 4 to all
  // points), by linear least squares over the similarity (d = 4, 9) or affine map (d = 20, then
  // split into scales and angle); then every finger, with the palm fixed, to the points on its
  // link, by linear least squares over (cos f, sin f) (d = 9) or the finger's 2 x 2 map (d = 20,
  // split likewise); then, for d = 9 and 20, all parameters together by damped Gauss-Newton over
  // every correspondence (least squares in pixels). Returns -1, leaving the pose unchanged, when
  // a link's constraints do not fix its parameters (d = 9: the palm needs two distinct points,
  // every finger one point off its joint; d = 20: three palm points not on a line, two finger
  // points not in line with the joint), the palm's image collapses (its model points fitted
  // within kMinImageSpread pixels of each other, as when all image points are equal), a point
  // lies on a link outside 0 to 5, or the fit mirrors the palm or a finger. Throws
  // core::Exception for a link id that is not a finite integer (NaN, infinite, 2.5).
  int initFromPoints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                     const math::Vector* linkIds, const math::Transform* camFromWorld = nullptr) override;

  // As initFromPoints, with image lines as further constraints: column i of imgLines is the
  // line (a, b, c), a x + b y + c = 0 in pixels, on which the images of the model points
  // objLines columns 2i and 2i + 1 (on link lineLinks[i]) lie; each end point gives one
  // equation (in pixels once the line is normalised). A line with a = b = 0 gives -1.
  int initFromPointsAndLines(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& objLines,
                             const math::Matrix& imgLines, const math::Matrix& K3, const math::Vector* pointLinks,
                             const math::Vector* lineLinks) override;

protected:
  std::size_t objectSize() const override { return sizeOfClass<Pose2DHand>(); }
  Pose* cloneAt(void* place, std::size_t bytes) const override { return copyAt<Pose2DHand>(place, bytes); }
  void computeWorldT() override;
  void computeJacT() override;

private:
  // other as a hand pose of this dimension (core::Exception otherwise).
  const Pose2DHand& sameHand(const Pose& other) const;
  // 2-D affine map (A, t): p -> A p + t.
  struct Affine {
    double a[2][2];
    double t[2];
  };
  // One correspondence on a link: a model point with an image point (pixel offsets from the
  // principal point) or an image line through its image (normalised, offset coordinates).
  struct Constraint {
    double p[2];
    bool isLine;
    double u[2];
    double line[3];
  };
  // The fit's phases: the correspondences per link (false for a link outside 0 to FINGERS or a
  // line without direction), the palm (false when they do not fix it or it collapses), every
  // finger with the palm fixed, then everything together.
  int solve(const math::Matrix& obj, const math::Matrix& img, const math::Matrix* objLines,
            const math::Matrix* imgLines, const math::Matrix& K3, const math::Vector* pointLinks,
            const math::Vector* lineLinks);
  bool collectConstraints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix* objLines,
                          const math::Matrix* imgLines, const math::Matrix& K3, const math::Vector* pointLinks,
                          const math::Vector* lineLinks, const char* op,
                          std::vector<std::vector<Constraint>>& perLink) const;
  bool fitPalm(const std::vector<Constraint>& cs, math::Vector& data, Affine& palm) const;
  bool fitFinger(unsigned k, const std::vector<Constraint>& cs, const Affine& palm, math::Vector& data) const;
  void refineJointly(const std::vector<std::vector<Constraint>>& perLink, math::Vector& data) const;
  static double modelSpread(const std::vector<Constraint>& cs);
  void palmMap(const double* data, Affine& out) const;
  void fingerMap(const double* data, unsigned k, Affine& out) const;

  // Smallest image size in pixels of the fitted palm's model points: below it the palm has
  // collapsed into one image point.
  static constexpr double kMinImageSpread = 1e-6;

  std::vector<Joint> mJoints;
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
