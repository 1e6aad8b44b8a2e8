#ifndef ZORVEK_MODALITIES_CCD_CCDCORE_H
#define ZORVEK_MODALITIES_CCD_CCDCORE_H

#include "zorvek/math/Vector.h"

#include <opencv2/core/core_c.h>

#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {
class Pose;
class VisContourSamplePts;
class T_MEAS_FEAT;
}  // namespace cvdata
}  // namespace core
namespace modelprojection {
class Warp;
}

namespace modalities {

class ContourCCD;

// Working data and numerical steps of the contracting-curve-density contour measurement of one
// ContourCCD, one target at a time: sample positions along every contour point's screen normal
// on both sides, colour statistics of the samples blurred along the contour, and from them the
// colour residuals, 3 x 3 precisions and Jacobian rows of the target's measurement record.
//
// Sizes come from the owner at construction: D = construct_PoseDoF, M = construct_MaxContourPoints,
// L = construct_SamplesPerSide; the arrays keep them for the object's life. The search widths
// (searchHalfWidth, searchShrink) are read from the owner at every CollectSamplePoints. Borrows the
// warp and the owner. No OpenGL; one thread.
//
// Index layout: point i < n of the current target (n = mNofPoints[t] <= M); sample s < L of a
// point at L * i + s on both sides; side-2 invalid flags at L * n + L * i + s; colour sums and
// means 3 values per point (3 i + c), second moments and covariances 6 per point (6 i + k, order
// c0c0, c0c1, c0c2, c1c1, c1c2, c2c2). Colour c = (third, second, first byte) of a pixel.
//
// Errors throw ModalitiesException with a message naming the operation and the broken limit.
class CCDCore {
public:
  // Reads the camera size (projection layer of the owner's camera) and D, M, L. Throws for a null
  // warp or owner, for a negative D, M or L, and for a camera index the warp does not have.
  CCDCore(modelprojection::Warp* warp, ContourCCD* owner, int cam);
  ~CCDCore();
  CCDCore(const CCDCore&) = delete;
  CCDCore& operator=(const CCDCore&) = delete;

  // sigmaA, sigmaW and the tables A[s] = 0.5 (erf(d / sigmaA) + 1), W[s] = (2 A[s] - 1)^4
  // exp(-d^2 / (2 sigmaW^2)), d = (s + 1) / L.
  void ComputeAssignmentAndWeight();
  // Blur table of target t: B[i n + j] = exp(-lambda |P_i - P_j|), P the 3-D model points of the
  // first n contour points in edge-then-point order. Throws when t has no blur table or point
  // count, when n > M, or when the set holds fewer than n points.
  void ComputeBlurTable(double lambda, core::cvdata::VisContourSamplePts* samples, int t);
  // Point positions, normals, links, screen Jacobians and sample positions of target t, with the
  // search half-width of link k h[k] = a[k] b[k]^iter (pixels). The pose is not read. Throws when t
  // has no point count, n > M, the set holds fewer than n points, a point has fewer than D
  // Jacobian entries, or a valid point's link has no positive finite half-width.
  void CollectSamplePoints(core::cvdata::Pose* pose, int iter, core::cvdata::VisContourSamplePts* samples, int t);
  // ComputeUnnormalizedStatistics, SpaceBlurring, NormalizeStatistics. Each sample reads the
  // pixel nearest to it (pixel centres on integers); a sample is usable when that pixel lies in
  // columns 0 .. width - 2 and rows 0 .. height - 2.
  void LocalStatistics(IplImage* image, int iter, core::cvdata::VisContourSamplePts* samples, int t);
  // Weighted colour sums S0, S1, S2 of both sides of every valid point. image: three-channel
  // 8-bit, at least the camera size (else throws).
  void ComputeUnnormalizedStatistics(IplImage* image, int t);
  // B = sum over valid j of table[i n + j] S_j, for every valid point i.
  void SpaceBlurring(int t);
  // Means m = B1 / B0 and covariances B2 / B0 - m m^T + 0.5 I. A valid point with a side whose
  // blurred weight B0 is not positive (no usable sample of that side near it) has no defined
  // statistics: it is marked invalid.
  void NormalizeStatistics(int t);

  // Residuals, precisions, Jacobian rows and the count of the measurements of target t (see the
  // source). Throws for a null record, or, before writing anything, when E, R or one of the D
  // Jacobian rows lacks room for the measurements.
  void ComputeMeasJacobian(core::cvdata::T_MEAS_FEAT* meas, int iter, int t);
  // out (resized to D) = dA/dq_j of the sample at pos (2 values) for contour point i with unit
  // normal (2 values) and search half-width h: exp(-d^2 / sigmaA^2) / (sigmaA sqrt(pi)) (-1 / h)
  // (J_j . normal), d the sample's signed distance from the point in units of h.
  void AssignmentGrad(math::Vector* out, double* normal, double* pos, double h, int i);
  // Draws the valid points of target t (normal line of 10 pixels and a dot in colour) and their
  // valid side-1 samples (white dots). Throws for a null image.
  void DrawContour(IplImage* image, CvScalar colour, int t);
  // Prints the matrix to standard output (floating-point as "%5.5f ", 32-bit integer and 8-bit
  // unsigned as "%i ").
  void printMatrix2(const char* name, CvMat& m);

  // Error function of the assignment.
  static double erf(double x);

  // Sizes of construction.
  int dof() const { return mD; }
  int maxPoints() const { return mM; }
  int samplesPerSide() const { return mL; }

  int mImageWidth;
  int mImageHeight;
  std::vector<int> mNofPoints;                  // n of every target, in target order
  std::vector<std::vector<double>> mBlurTables;  // M x M per target, row length n
  double mSigmaA;
  double mSigmaW;
  std::vector<double> mPointX, mPointY, mNormalX, mNormalY;            // M
  std::vector<double> mSample1X, mSample1Y, mSample2X, mSample2Y;      // M L
  std::vector<double> mColour1[3], mColour2[3];                        // M L per channel
  std::vector<double> mA, mW;                                          // L
  std::vector<int> mPointInvalid;                                      // M
  std::vector<int> mSampleInvalid;                                     // 2 M L
  std::vector<double> mS0_1, mS0_2, mS1_1, mS1_2, mS2_1, mS2_2;        // M, M, 3M, 3M, 6M, 6M
  std::vector<double> mB0_1, mB0_2, mB1_1, mB1_2, mB2_1, mB2_2;        // same
  std::vector<double> mMean1, mMean2, mCov1, mCov2;                    // 3M, 3M, 6M, 6M
  std::vector<double> mSearchHalfWidth;                                // h[link]
  std::vector<int> mLinks;                                             // link of every point
  modelprojection::Warp* mWarp;
  ContourCCD* mOwner;
  int mCam;
  std::vector<std::vector<double>> mJacX, mJacY;  // [d][i], D x M: d x_i / d q_d, d y_i / d q_d

private:
  // n of target t, checked against M and the table list; op names the operation for messages.
  int pointCount(int t, const char* op) const;

  int mD;
  int mM;
  int mL;
  // Work space of SpaceBlurring, sized at construction: the valid points and their raw sums
  // packed side by side (kSumsPerPoint values each).
  std::vector<int> mValidPoints;
  std::vector<double> mPackedSums;
};

}  // namespace modalities
}  // namespace zorvek

#endif
