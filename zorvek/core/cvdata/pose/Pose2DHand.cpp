/*
 * Maps a flat hand model into the image with one palm transform and, for each finger, a transform
 * about its joint, and fits those parameters to point and line matches. A vector of 4, 9 or 20
 * numbers holds the pose: the palm first, then one bend angle or three values per finger. World
 * transforms, their derivatives and the fitting code index that vector directly, so a change of
 * layout has to be made in each of them. Fitting gathers constraints per link, solves the palm,
 * then each finger with the palm held, then refines them together, and stores the result last, so
 * a failed fit leaves the pose as it was.
 */
#include "zorvek/core/cvdata/pose/Pose2DHand.h"

#include "zorvek/core/util/Exception.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>
#include <string>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

constexpr double kDegToRad = 3.141592653589793 / 180.0;

typedef double M2[2][2];

// The sine sits in the upper right, so 90 degrees takes (1, 0) to (0, -1). The atan2 calls that
// recover angles further down rely on this sign.
void rot(double deg, M2 r) {
  const double c = std::cos(deg * kDegToRad), s = std::sin(deg * kDegToRad);
  r[0][0] = c;
  r[0][1] = s;
  r[1][0] = -s;
  r[1][1] = c;
}

// d R(a) / d a, a in degrees.
void rotDeriv(double deg, M2 r) {
  const double c = std::cos(deg * kDegToRad), s = std::sin(deg * kDegToRad);
  r[0][0] = -s * kDegToRad;
  r[0][1] = c * kDegToRad;
  r[1][0] = -c * kDegToRad;
  r[1][1] = -s * kDegToRad;
}

// The product is built in a temporary because callers pass an input as the output, as in mul(out,
// ri, out); writing straight into out would overwrite entries that are still to be read.
void mul(const M2 a, const M2 b, M2 out) {
  M2 t;
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) t[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c];
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) out[r][c] = t[r][c];
}

void diag(double a, double b, M2 out) {
  out[0][0] = a;
  out[0][1] = 0.0;
  out[1][0] = 0.0;
  out[1][1] = b;
}

// B = R(t) diag(w, l) R(-t).
void fingerScale(double t, double w, double l, M2 out) {
  // Turns the finger's axis onto y, scales by w across and l along it, and turns back. At t = 0
  // this is diag(w, l); at t = 90 it becomes diag(l, w), since the finger then lies along x.
  M2 r, ri, d;
  rot(t, r);
  rot(-t, ri);
  diag(w, l, d);
  mul(r, d, out);
  mul(out, ri, out);
}

// Splits A = R(a) diag(sx, sy) (columns sx (c, -s) and sy (s, c)); false for a mirror.
bool splitRotScale(const M2 A, double& sx, double& sy, double& deg) {
  // The column lengths are the scales. For A = [[0, 3], [-2, 0]] they are 2 and 3, and the angle
  // is atan2(1 + 1, 0) = 90.
  sx = std::hypot(A[0][0], A[1][0]);
  sy = std::hypot(A[0][1], A[1][1]);
  // Written as negated comparisons so that NaN is refused along with mirrored and collapsed maps.
  if (!(A[0][0] * A[1][1] - A[0][1] * A[1][0] > 0.0) || !(sx > 0.0) || !(sy > 0.0)) return false;
  // Each unit column carries its own angle, and these differ when A has shear. Summing their sines
  // and cosines gives the angle halfway between them. A positive determinant keeps the two less
  // than 90 degrees apart, so the sum cannot vanish.
  deg = std::atan2(A[0][1] / sy - A[1][0] / sx, A[0][0] / sx + A[1][1] / sy) / kDegToRad;
  return true;
}

// Linear least squares over rows (coefficients, right-hand side); false when the rows do not
// fix every unknown.
struct LinearFit {
  explicit LinearFit(int n) : unknowns(n) {}
  void add(const double* coef, double rhs) {
    rows.push_back(std::vector<double>(coef, coef + unknowns));
    b.push_back(rhs);
  }
  bool solve(std::vector<double>& x) const {
    const int m = static_cast<int>(rows.size());
    // Fewer equations than unknowns cannot fix a solution, and the singular value at index
    // unknowns - 1 read below would not exist.
    if (m < unknowns) return false;
    cv::Mat A(m, unknowns, CV_64F), B(m, 1, CV_64F);
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < unknowns; ++j) A.at<double>(i, j) = rows[i][j];
      B.at<double>(i) = b[i];
    }
    // Columns scaled to unit norm, so that the rank test does not depend on units.
    std::vector<double> colScale(unknowns);
    for (int j = 0; j < unknowns; ++j) {
      const double n = cv::norm(A.col(j));
      // A zero column means that no row involves that unknown, so it cannot be determined.
      if (!(n > 0.0) || !std::isfinite(n)) return false;
      colScale[j] = 1.0 / n;
      A.col(j) *= colScale[j];
    }
    cv::SVD svd(A, cv::SVD::MODIFY_A);
    // Singular values come in descending order, so the first and last give the conditioning; a
    // ratio of 1e-9 or less counts as rank deficient.
    const double wMax = svd.w.at<double>(0), wMin = svd.w.at<double>(unknowns - 1);
    if (!(wMin > 1e-9 * wMax)) return false;
    cv::Mat X;
    svd.backSubst(B, X);
    x.resize(unknowns);
    // The system was solved for x[j] / colScale[j], so multiplying by the scale returns to the
    // caller's units.
    for (int j = 0; j < unknowns; ++j) x[j] = X.at<double>(j) * colScale[j];
    return true;
  }
  int unknowns;
  std::vector<std::vector<double>> rows;
  std::vector<double> b;
};

// Link of column j (0 without a list); -1 for an integer outside 0 to FINGERS. A link id that is
// not a finite integer throws: it cannot be cast.
int linkOf(const math::Vector* links, unsigned j, const char* op, const char* what) {
  if (links == nullptr) return 0;
  const double id = (*links)[j];
  if (!Pose::isIntegerId(id)) {
    std::ostringstream msg;
    msg << "Pose2DHand::" << op << "(): " << what << " link id " << id << " of column " << j
        << " is not a finite integer";
    throw Exception(msg.str());
  }
  // The two kinds of bad id are kept apart: a non-integer throws above, while an integer out of
  // range gives -1, which makes the fit return failure. Valid ids are 0 for the palm and k + 1 for
  // finger k.
  return Pose::isLinkIndex(id, Pose2DHand::FINGERS + 1) ? static_cast<int>(id) : -1;
}

// Damped Gauss-Newton (finite-difference Jacobian, central steps h) on x over the residuals,
// keeping only steps that lower the squared residual; x stays where it was when none does.
void dampedLeastSquares(const std::function<void(const math::Vector&, std::vector<double>&)>& residuals,
                        const std::vector<double>& h, math::Vector& x) {
  // The residual function has to clear its output and return the same number of values for every
  // x, because rp and rm are reused and are indexed by the size of r0.
  const unsigned n = x.dimension();
  auto cost = [](const std::vector<double>& r) {
    double c = 0.0;
    for (double v : r) c += v * v;
    return c;
  };
  std::vector<double> r0, rp, rm;
  residuals(x, r0);
  double c0 = cost(r0), lambda = 1e-3;
  // A zero cost ends the loop at once. That also covers an empty residual list, so no matrix
  // without rows is built.
  for (int iter = 0; iter < 30 && c0 > 0.0; ++iter) {
    cv::Mat J(static_cast<int>(r0.size()), static_cast<int>(n), CV_64F);
    for (unsigned i = 0; i < n; ++i) {
      math::Vector xp = x, xm = x;
      xp[i] += h[i];
      xm[i] -= h[i];
      residuals(xp, rp);
      residuals(xm, rm);
      for (size_t k = 0; k < r0.size(); ++k)
        J.at<double>(static_cast<int>(k), static_cast<int>(i)) = (rp[k] - rm[k]) / (2 * h[i]);
    }
    // R is a view of r0's storage, not a copy. Jtr is computed here, before an accepted step
    // replaces r0.
    const cv::Mat R(static_cast<int>(r0.size()), 1, CV_64F, r0.data());
    const cv::Mat JtJ = J.t() * J, Jtr = J.t() * R;
    bool improved = false;
    for (int tries = 0; tries < 8 && !improved; ++tries) {
      cv::Mat A = JtJ.clone();
      // Scaling the diagonal, rather than adding a constant to it, damps each parameter in its own
      // units, which matters when scales, degrees and pixels share one vector.
      for (unsigned i = 0; i < n; ++i) A.at<double>(i, i) *= 1.0 + lambda;
      cv::Mat delta;
      if (!cv::solve(A, -Jtr, delta, cv::DECOMP_SVD)) break;
      math::Vector trial = x;
      for (unsigned i = 0; i < n; ++i) trial[i] += delta.at<double>(i);
      std::vector<double> rt;
      residuals(trial, rt);
      const double ct = cost(rt);
      bool finite = std::isfinite(ct);
      for (unsigned i = 0; i < n && finite; ++i) finite = std::isfinite(trial[i]);
      // Only a finite, strictly lower cost is accepted, so the result is never worse than the
      // start. A rejected step raises the damping tenfold: the first round can go from 1e-3 to 1e4
      // in its eight tries before giving up.
      if (finite && ct < c0) {
        const bool converged = c0 - ct < 1e-12 * (1.0 + c0);
        x = trial;
        r0 = rt;
        c0 = ct;
        lambda = std::max(1e-9, lambda * 0.3);
        improved = true;
        if (converged) return;
      } else {
        lambda *= 10.0;
      }
    }
    if (!improved) return;
  }
}

}  // namespace

// With palmSize 1 the thumb joint is at (-0.5, 0.1), and the other joints are at x = -0.375,
// -0.125, 0.125 and 0.375 on y = -0.5. Up is negative y.
std::vector<Pose2DHand::Joint> Pose2DHand::standardJoints(double palmSize) {
  const double h = palmSize / 2.0, q = palmSize / 4.0;
  // Thumb on the palm's left side, pointing up and left; then index to little along the top.
  return {{-h, 0.1 * palmSize, 45.0}, {-1.5 * q, -h, 0.0}, {-0.5 * q, -h, 0.0}, {0.5 * q, -h, 0.0}, {1.5 * q, -h, 0.0}};
}

namespace {
// Sets the scales to 1 and leaves angles and offsets at 0, which makes every link transform the
// identity. For 20 values the ones are the palm's two scales and each finger's length and width at
// 5 + 3k and 6 + 3k. It runs while the base class is being initialised, so a wrong dimension
// throws before the joints are checked.
math::Vector referenceData(uint32_t dimension) {
  if (dimension != 4 && dimension != 9 && dimension != 20) {
    throw Exception("Pose2DHand::Pose2DHand(): dimension " + std::to_string(dimension) + ", not 4, 9 or 20");
  }
  math::Vector v(dimension);
  if (dimension == 20) {
    for (unsigned i : {0u, 1u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) v[i] = 1.0;
  } else {
    v[0] = 1.0;
  }
  return v;
}
}  // namespace

Pose2DHand::Pose2DHand(uint32_t dimension, const std::vector<Joint>& joints)
    : Pose(TYPE, dimension, dimension, FINGERS + 1, referenceData(dimension)), mJoints(joints) {
  if (joints.size() != FINGERS) {
    throw Exception("Pose2DHand::Pose2DHand(): " + std::to_string(joints.size()) + " joints for a hand of " +
                    std::to_string(FINGERS));
  }
  for (const Joint& j : joints) {
    if (!std::isfinite(j.x) || !std::isfinite(j.y) || !std::isfinite(j.direction)) {
      throw Exception("Pose2DHand::Pose2DHand(): a joint is not finite");
    }
  }
}

Pose* Pose2DHand::clone() const { return new Pose2DHand(*this); }

const Pose2DHand& Pose2DHand::sameHand(const Pose& other) const {
  const Pose2DHand& o = sameClass<Pose2DHand>(other);
  // The dimension decides what each index means, so copying between hands of different dimension
  // would reinterpret the numbers.
  if (o.mDim != mDim) {
    throw Exception("Pose2DHand::assign(): a hand pose of dimension " + std::to_string(o.mDim) + " for one of " +
                    std::to_string(mDim));
  }
  return o;
}

void Pose2DHand::assign(const Pose& other) { *this = sameHand(other); }

// The pose ends up assigned either way; false means that the whole object was copied, transforms
// included. In the short path the joints have to be copied separately, because the finger
// transforms depend on them as well as on the data.
bool Pose2DHand::assignWithoutTransforms(const Pose& other, std::size_t cams) {
  const Pose2DHand& o = sameHand(other);
  if (!assignPoseWithoutTransforms(o, cams)) {
    *this = o;
    return false;
  }
  mJoints = o.mJoints;
  return true;
}

// An empty list gives 0, since front() is only reached inside the loop. Measuring from one point
// finds at least half the largest distance between two points, which is enough for a collapse
// test.
double Pose2DHand::modelSpread(const std::vector<Constraint>& cs) {
  // Largest distance of a model point from the first one: the size of what the palm spans.
  double spread = 0.0;
  for (const Constraint& c : cs)
    spread = std::max(spread, std::hypot(c.p[0] - cs.front().p[0], c.p[1] - cs.front().p[1]));
  return spread;
}

// The layout is (sx, sy, angle, x, y) for 20 values and (scale, angle, x, y) otherwise. With two
// scales, they act on the model axes before the rotation, so the columns of the matrix stay
// perpendicular.
void Pose2DHand::palmMap(const double* d, Affine& out) const {
  M2 r;
  if (mDim == 20) {
    M2 s;
    rot(d[2], r);
    diag(d[0], d[1], s);
    mul(r, s, out.a);
    out.t[0] = d[3];
    out.t[1] = d[4];
  } else {
    rot(d[1], r);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) out.a[i][j] = d[0] * r[i][j];
    out.t[0] = d[2];
    out.t[1] = d[3];
  }
}

// F_k(p) = j + M (p - j): A = M, t = j - M j.
void Pose2DHand::fingerMap(const double* d, unsigned k, Affine& out) const {
  const Joint& jt = mJoints[k];
  if (mDim == 4) {
    diag(1.0, 1.0, out.a);
  } else if (mDim == 9) {
    rot(d[4 + k], out.a);
  } else {
    M2 r, b;
    rot(d[7 + 3 * k], r);
    fingerScale(jt.direction, d[6 + 3 * k], d[5 + 3 * k], b);
    mul(r, b, out.a);
  }
  // This offset keeps the joint in place. For j = (1, 2) and a 90 degree bend, M j = (2, -1) and t
  // = (-1, 3), so j maps to (2 - 1, -1 + 3) = (1, 2) again.
  out.t[0] = jt.x - (out.a[0][0] * jt.x + out.a[0][1] * jt.y);
  out.t[1] = jt.y - (out.a[1][0] * jt.x + out.a[1][1] * jt.y);
}

namespace {

// z fills the two diagonal entries that do not depend on the pose: 1 for a transform, 0 for a
// derivative, where constants vanish.
void setTransform(const double a[2][2], const double t[2], double z, const TransformView& T) {
  T.setZero();
  T(0, 0) = a[0][0];
  T(0, 1) = a[0][1];
  T(1, 0) = a[1][0];
  T(1, 1) = a[1][1];
  T(0, 3) = t[0];
  T(1, 3) = t[1];
  T(2, 2) = z;
  T(3, 3) = z;
}

// out = (A1, t1) o (A2, t2) = (A1 A2, A1 t2 + t1); withT1 false leaves t1 out (a derivative
// whose outer factor has no constant part).
void composeAffine(const double a1[2][2], const double t1[2], const double a2[2][2], const double t2[2],
                   double a[2][2], double t[2]) {
  // Unlike mul, this needs separate outputs: a must not overlap a1, nor t overlap t2, because both
  // inputs are still read after writing has begun. A null t1 drops the constant part.
  mul(a1, a2, a);
  for (int r = 0; r < 2; ++r) t[r] = a1[r][0] * t2[0] + a1[r][1] * t2[1] + (t1 ? t1[r] : 0.0);
}

}  // namespace

// Slot 0 holds the palm and slot k + 1 finger k. The finger map acts first, in model coordinates,
// and the palm map then carries the result into the image.
void Pose2DHand::computeWorldT() {
  Affine palm, finger;
  palmMap(mData.data(), palm);
  setTransform(palm.a, palm.t, 1.0, mWorldT[0]);
  for (unsigned k = 0; k < FINGERS; ++k) {
    fingerMap(mData.data(), k, finger);
    double a[2][2], t[2];
    composeAffine(palm.a, palm.t, finger.a, finger.t, a, t);
    setTransform(a, t, 1.0, mWorldT[k + 1]);
  }
}

void Pose2DHand::computeJacT() {
  const double* d = mData.data();
  Affine palm;
  palmMap(d, palm);
  std::vector<Affine> finger(FINGERS);
  for (unsigned k = 0; k < FINGERS; ++k) fingerMap(d, k, finger[k]);
  // Entries not written below have to be zero: the palm does not depend on finger parameters, nor
  // one finger on another's.
  mJacT.setZero();

  // Palm parameters: d(P o F_k) = dP o F_k.
  const unsigned nPalm = mDim == 20 ? 5 : 4;
  for (unsigned j = 0; j < nPalm; ++j) {
    double da[2][2] = {{0.0, 0.0}, {0.0, 0.0}}, dt[2] = {0.0, 0.0};
    M2 r, s;
    const bool affine = mDim == 20;
    const unsigned sIdx = affine ? 0 : 0, aIdx = affine ? 2 : 1, xIdx = affine ? 3 : 2;
    if (j == xIdx) {
      dt[0] = 1.0;
    } else if (j == xIdx + 1) {
      dt[1] = 1.0;
    } else if (j == aIdx) {
      rotDeriv(d[aIdx], r);
      if (affine) {
        diag(d[0], d[1], s);
        mul(r, s, da);
      } else {
        for (int a = 0; a < 2; ++a)
          for (int b = 0; b < 2; ++b) da[a][b] = d[0] * r[a][b];
      }
    } else if (affine) {
      rot(d[aIdx], r);
      // The palm matrix is linear in each scale, so its derivative is the rotation times diag(1,
      // 0) or diag(0, 1).
      diag(j == 0 ? 1.0 : 0.0, j == 1 ? 1.0 : 0.0, s);
      mul(r, s, da);
    } else {
      (void)sIdx;
      rot(d[1], r);
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b) da[a][b] = r[a][b];
    }
    setTransform(da, dt, 0.0, mJacT[0][j]);
    for (unsigned k = 0; k < FINGERS; ++k) {
      double a[2][2], t[2];
      composeAffine(da, dt, finger[k].a, finger[k].t, a, t);
      setTransform(a, t, 0.0, mJacT[k + 1][j]);
    }
  }
  if (mDim == 4) return;

  // Finger parameters: P_lin o dF_k, dF_k = (dM, -dM j).
  for (unsigned k = 0; k < FINGERS; ++k) {
    const Joint& jt = mJoints[k];
    const unsigned nFinger = mDim == 20 ? 3 : 1;
    for (unsigned i = 0; i < nFinger; ++i) {
      M2 dm;
      if (mDim == 9) {
        rotDeriv(d[4 + k], dm);
      } else {
        M2 r, b;
        const double l = d[5 + 3 * k], w = d[6 + 3 * k], f = d[7 + 3 * k];
        if (i == 2) {
          rotDeriv(f, r);
          fingerScale(jt.direction, w, l, b);
        } else {
          rot(f, r);
          // i counts length, width, bend, in the order of the data. The scaling is linear in l and
          // w, so its derivative is the same construction with 1 for the chosen scale and 0 for
          // the other.
          fingerScale(jt.direction, i == 1 ? 1.0 : 0.0, i == 0 ? 1.0 : 0.0, b);
        }
        mul(r, b, dm);
      }
      // The finger offset is j - M j with j fixed, so only -dM j remains.
      const double dt[2] = {-(dm[0][0] * jt.x + dm[0][1] * jt.y), -(dm[1][0] * jt.x + dm[1][1] * jt.y)};
      double a[2][2], t[2];
      // The palm's translation does not change with a finger parameter, hence the null offset.
      composeAffine(palm.a, nullptr, dm, dt, a, t);
      const unsigned j = mDim == 9 ? 4 + k : 5 + 3 * k + i;
      setTransform(a, t, 0.0, mJacT[k + 1][j]);
    }
  }
}

int Pose2DHand::initFromPoints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& K3,
                               const math::Vector* linkIds, const math::Transform*) {
  // The transform argument is unnamed and ignored: the fit needs no starting pose.
  checkPointPairs(obj, img, K3, linkIds);
  return solve(obj, img, nullptr, nullptr, K3, linkIds, nullptr);
}

int Pose2DHand::initFromPointsAndLines(const math::Matrix& obj, const math::Matrix& img, const math::Matrix& objLines,
                                       const math::Matrix& imgLines, const math::Matrix& K3,
                                       const math::Vector* pointLinks, const math::Vector* lineLinks) {
  checkPointPairs(obj, img, K3, pointLinks);
  checkLinePairs(objLines, imgLines, lineLinks);
  return solve(obj, img, &objLines, &imgLines, K3, pointLinks, lineLinks);
}

// Returns 0 on success and -1 when a link index, a line or a fit is unusable. Work is done on a
// local vector, and setData is called only once everything has succeeded.
int Pose2DHand::solve(const math::Matrix& obj, const math::Matrix& img, const math::Matrix* objLines,
                      const math::Matrix* imgLines, const math::Matrix& K3, const math::Vector* pointLinks,
                      const math::Vector* lineLinks) {
  const char* op = objLines ? "initFromPointsAndLines" : "initFromPoints";
  std::vector<std::vector<Constraint>> perLink(FINGERS + 1);
  if (!collectConstraints(obj, img, objLines, imgLines, K3, pointLinks, lineLinks, op, perLink)) return -1;
  math::Vector data(mDim);
  Affine palm;
  // The palm has to come first because each finger fit treats it as known.
  if (!fitPalm(perLink[0], data, palm)) return -1;
  if (mDim != 4) {
    for (unsigned k = 0; k < FINGERS; ++k)
      if (!fitFinger(k, perLink[k + 1], palm, data)) return -1;
  }
  // The refinement accepts only finite steps, so checking its starting point here is enough.
  for (unsigned i = 0; i < mDim; ++i)
    if (!std::isfinite(data[i])) return -1;
  // With 4 values the palm fit has already minimised the same residuals over all the constraints,
  // so there is nothing left to refine.
  if (mDim != 4) refineJointly(perLink, data);
  setData(data);
  return 0;
}

bool Pose2DHand::collectConstraints(const math::Matrix& obj, const math::Matrix& img, const math::Matrix* objLines,
                                    const math::Matrix* imgLines, const math::Matrix& K3,
                                    const math::Vector* pointLinks, const math::Vector* lineLinks, const char* op,
                                    std::vector<std::vector<Constraint>>& perLink) const {
  // Image positions are taken relative to (cx, cy): with cx = 320, pixel column 350 becomes 30.
  // The fitted offsets are therefore in these coordinates too.
  const double cx = K3(0, 2), cy = K3(1, 2);
  for (unsigned j = 0; j < obj.cols(); ++j) {
    const int l = linkOf(pointLinks, j, op, "point");
    if (l < 0) return false;
    Constraint c{{obj(0, j), obj(1, j)}, false, {img(0, j) - cx, img(1, j) - cy}, {0.0, 0.0, 0.0}};
    // With 4 values the fingers move rigidly with the palm, so their points help to fit it. The
    // link id has still been checked.
    perLink[mDim == 4 ? 0 : l].push_back(c);
  }
  if (objLines && imgLines) {
    for (unsigned i = 0; i < imgLines->cols(); ++i) {
      const int l = linkOf(lineLinks, i, op, "line");
      if (l < 0) return false;
      const double a = (*imgLines)(0, i), b = (*imgLines)(1, i), c = (*imgLines)(2, i);
      // Dividing by the normal's length makes a line residual a distance in pixels, comparable
      // with point residuals. The line (1, 0, -350) with cx = 320 becomes X - 30 = 0. Each image
      // line has two model end points, in columns 2i and 2i + 1, and each of them has to lie on
      // it.
      const double n = std::hypot(a, b);
      if (!(n > 0.0) || !std::isfinite(n) || !std::isfinite(c)) return false;
      // In offset coordinates X = x - cx: a X + b Y + (c + a cx + b cy) = 0.
      for (unsigned e = 0; e < 2; ++e) {
        Constraint k{{(*objLines)(0, 2 * i + e), (*objLines)(1, 2 * i + e)},
                     true,
                     {0.0, 0.0},
                     {a / n, b / n, (c + a * cx + b * cy) / n}};
        perLink[mDim == 4 ? 0 : l].push_back(k);
      }
    }
  }
  return true;
}

bool Pose2DHand::fitPalm(const std::vector<Constraint>& cs, math::Vector& data, Affine& palm) const {
  // Similarity (x, y, p, q) with A = [[p, q], [-q, p]], or affine (x, y, a00, a01, a10, a11).
  const bool affine = mDim == 20;
  LinearFit fit(affine ? 6 : 4);
  for (const Constraint& c : cs) {
    const double px = c.p[0], py = c.p[1];
    // Rows of (X, Y) in the unknowns.
    double rx[6], ry[6];
    if (affine) {
      const double ax[6] = {1, 0, px, py, 0, 0}, ay[6] = {0, 1, 0, 0, px, py};
      std::copy(ax, ax + 6, rx);
      std::copy(ay, ay + 6, ry);
    } else {
      // These rows spell out X = x + p px + q py and Y = y - q px + p py, which keeps the
      // similarity linear in its unknowns.
      const double ax[4] = {1, 0, px, py}, ay[4] = {0, 1, py, -px};
      std::copy(ax, ax + 4, rx);
      std::copy(ay, ay + 4, ry);
    }
    // A point gives two equations and a line end point only one. A similarity thus needs at least
    // two points, and an affine palm three that are not in a row.
    if (c.isLine) {
      double row[6];
      for (int i = 0; i < fit.unknowns; ++i) row[i] = c.line[0] * rx[i] + c.line[1] * ry[i];
      fit.add(row, -c.line[2]);
    } else {
      fit.add(rx, c.u[0]);
      fit.add(ry, c.u[1]);
    }
  }
  std::vector<double> x;
  if (!fit.solve(x)) return false;
  palm.t[0] = x[0];
  palm.t[1] = x[1];
  // The smaller scale is used so that a palm squashed along one axis is refused: scales 2 and 0.01
  // over a spread of 50 count as 0.5 pixels, not 100.
  double smallestScale;
  if (affine) {
    palm.a[0][0] = x[2];
    palm.a[0][1] = x[3];
    palm.a[1][0] = x[4];
    palm.a[1][1] = x[5];
    double sx, sy, deg;
    // The fitted matrix may contain shear, which the parameters cannot express; data keeps only
    // the angle and the two scales.
    if (!splitRotScale(palm.a, sx, sy, deg)) return false;
    data[0] = sx;
    data[1] = sy;
    data[2] = deg;
    data[3] = x[0];
    data[4] = x[1];
    smallestScale = std::min(sx, sy);
  } else {
    const double s = std::hypot(x[2], x[3]);
    palm.a[0][0] = x[2];
    palm.a[0][1] = x[3];
    palm.a[1][0] = -x[3];
    palm.a[1][1] = x[2];
    data[0] = s;
    data[1] = std::atan2(x[3], x[2]) / kDegToRad;
    data[2] = x[0];
    data[3] = x[1];
    smallestScale = s;
  }
  // The palm's model points must not collapse into one image point (all image points equal).
  return smallestScale * modelSpread(cs) >= kMinImageSpread;
}

bool Pose2DHand::fitFinger(unsigned k, const std::vector<Constraint>& cs, const Affine& palm,
                           math::Vector& data) const {
  // The palm fixed: image = P(j + M d) = P(j) + A_P M d, d = p - j. M = [[c, s], [-s, c]]
  // (unknowns c, s) or a general 2 x 2 map (m00, m01, m10, m11).
  const Joint& jt = mJoints[k];
  const bool general = mDim == 20;
  LinearFit fit(general ? 4 : 2);
  // Where the palm puts the joint. The finger cannot move this point, so it is subtracted from the
  // right-hand sides, and a model point lying on the joint says nothing about the finger.
  const double pj[2] = {palm.a[0][0] * jt.x + palm.a[0][1] * jt.y + palm.t[0],
                        palm.a[1][0] * jt.x + palm.a[1][1] * jt.y + palm.t[1]};
  for (const Constraint& c : cs) {
    const double dx = c.p[0] - jt.x, dy = c.p[1] - jt.y;
    // M d as rows in the unknowns: G (2 x n).
    double g[2][4];
    if (general) {
      const double g0[4] = {dx, dy, 0, 0}, g1[4] = {0, 0, dx, dy};
      std::copy(g0, g0 + 4, g[0]);
      std::copy(g1, g1 + 4, g[1]);
    } else {
      const double g0[2] = {dx, dy}, g1[2] = {dy, -dx};
      std::copy(g0, g0 + 2, g[0]);
      std::copy(g1, g1 + 2, g[1]);
    }
    double rx[4], ry[4];
    for (int i = 0; i < fit.unknowns; ++i) {
      // The finger map acts before the palm, so its rows are multiplied by the palm matrix to give
      // equations in the image.
      rx[i] = palm.a[0][0] * g[0][i] + palm.a[0][1] * g[1][i];
      ry[i] = palm.a[1][0] * g[0][i] + palm.a[1][1] * g[1][i];
    }
    if (c.isLine) {
      double row[4];
      for (int i = 0; i < fit.unknowns; ++i) row[i] = c.line[0] * rx[i] + c.line[1] * ry[i];
      fit.add(row, -(c.line[2] + c.line[0] * pj[0] + c.line[1] * pj[1]));
    } else {
      fit.add(rx, c.u[0] - pj[0]);
      fit.add(ry, c.u[1] - pj[1]);
    }
  }
  std::vector<double> x;
  if (!fit.solve(x)) return false;
  if (!general) {
    // Only the direction of (c, s) is used, since a finger in this layout cannot stretch: (0.6,
    // 0.6) gives 45 degrees. A zero vector has no direction.
    if (!(std::hypot(x[0], x[1]) > 0.0)) return false;
    data[4 + k] = std::atan2(x[1], x[0]) / kDegToRad;
    return true;
  }
  // N = R(-t) M R(t) = R(f) diag(w, l).
  M2 m = {{x[0], x[1]}, {x[2], x[3]}}, r, ri;
  // Plane rotations commute, so turning M by the finger's direction on both sides cancels that
  // direction and leaves bend times scales, the form that splitRotScale takes apart.
  rot(jt.direction, r);
  rot(-jt.direction, ri);
  mul(ri, m, m);
  mul(m, r, m);
  double w, l, deg;
  if (!splitRotScale(m, w, l, deg)) return false;
  // The split is only a start: the borders fix the across column poorly in the along
  // direction. The finger's own three parameters (l, w, f) by least squares in pixels.
  auto residuals = [&](const math::Vector& q, std::vector<double>& res) {
    M2 b, rf, mm;
    fingerScale(jt.direction, q[1], q[0], b);
    rot(q[2], rf);
    mul(rf, b, mm);
    res.clear();
    for (const Constraint& c : cs) {
      const double dx = c.p[0] - jt.x, dy = c.p[1] - jt.y;
      const double md[2] = {mm[0][0] * dx + mm[0][1] * dy, mm[1][0] * dx + mm[1][1] * dy};
      const double X = pj[0] + palm.a[0][0] * md[0] + palm.a[0][1] * md[1];
      const double Y = pj[1] + palm.a[1][0] * md[0] + palm.a[1][1] * md[1];
      if (c.isLine) {
        res.push_back(c.line[0] * X + c.line[1] * Y + c.line[2]);
      } else {
        res.push_back(X - c.u[0]);
        res.push_back(Y - c.u[1]);
      }
    }
  };
  math::Vector q(3);
  q[0] = l;
  q[1] = w;
  q[2] = deg;
  dampedLeastSquares(residuals, {1e-6, 1e-6, 1e-4}, q);
  // The refinement does not limit the scales, so a finger that was flipped or flattened on the way
  // is refused here.
  if (!(q[0] > 0.0) || !(q[1] > 0.0)) return false;
  data[5 + 3 * k] = q[0];
  data[6 + 3 * k] = q[1];
  data[7 + 3 * k] = q[2];
  return true;
}

void Pose2DHand::refineJointly(const std::vector<std::vector<Constraint>>& perLink, math::Vector& data) const {
  // The palm was fitted to its own points only; the fingers' points and lines hold the joints
  // and so the palm too: every parameter over all the constraints.
  auto residuals = [&](const math::Vector& d, std::vector<double>& r) {
    Affine palm, finger;
    palmMap(d.data(), palm);
    r.clear();
    for (unsigned l = 0; l <= FINGERS; ++l) {
      // Link 0 uses the palm map alone; the others place their finger map inside it, as
      // computeWorldT does.
      Affine m = palm;
      if (l > 0) {
        fingerMap(d.data(), l - 1, finger);
        composeAffine(palm.a, palm.t, finger.a, finger.t, m.a, m.t);
      }
      for (const Constraint& c : perLink[l]) {
        const double X = m.a[0][0] * c.p[0] + m.a[0][1] * c.p[1] + m.t[0];
        const double Y = m.a[1][0] * c.p[0] + m.a[1][1] * c.p[1] + m.t[1];
        if (c.isLine) {
          r.push_back(c.line[0] * X + c.line[1] * Y + c.line[2]);
        } else {
          r.push_back(X - c.u[0]);
          r.push_back(Y - c.u[1]);
        }
      }
    }
  };
  // Angles are in degrees, the rest near 1 or in pixels.
  std::vector<double> steps(mDim);
  // For 20 values the angles are at 2 and at 7, 10, 13, 16 and 19, for example (10 - 5) % 3 = 2;
  // for 9 values they are at 1 and from 4 on. These get the larger step, because a degree changes
  // the map far less than a unit of scale.
  for (unsigned i = 0; i < mDim; ++i)
    steps[i] = (mDim == 20 ? (i == 2 || (i >= 5 && (i - 5) % 3 == 2)) : (i == 1 || i >= 4)) ? 1e-4 : 1e-6;
  // If no step lowers the error, data keeps the separately fitted values, which are a valid result
  // in themselves.
  dampedLeastSquares(residuals, steps, data);
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
