#ifndef ZORVEK_MODALITIES_HISTOORIENTEDGRAD_H
#define ZORVEK_MODALITIES_HISTOORIENTEDGRAD_H

#include "zorvek/core/util/InitGuard.h"
#include "zorvek/modalities/Modality.h"

#include <opencv2/core/types_c.h>

#include <boost/shared_ptr.hpp>

#include <memory>
#include <vector>

namespace zorvek {
namespace core {
class State;
}
namespace models {
class ObjModel;
}

namespace modalities {

// Feature-level leaf modality describing a target by one histogram of unsigned gradient
// orientations (0 to 180 degrees, NumBins bins) over the axis-aligned screen box of its link 0,
// scored by the distance between that histogram and reference histograms.
//
// preProcess(image), on the application's own object once per frame, takes Sobel derivatives and
// builds the camera's integral histogram: one 64-bit image per bin, so that the histogram of any
// box costs four lookups per bin. Each vote of magnitude m at the fractional bin position
// t = angle * n / 180 goes to bins b0 = min(trunc(t), n - 1) (share m f) and (b0 + 1) mod n
// (share m (1 - f)), with f = t - b0.
//
// Reference descriptors, per camera and target id: Mdetect (from the texture of the model's
// material "HistoOrientedGrad<id>", sampleModelFeatures) and Mtrack (at the target's output state,
// updateModelFeatures). matchFeatLevel writes one residual per target: the distance of the box
// histogram at the active state to the enabled references.
//
// The bin images and the descriptors are class-wide, one entry per camera, shared without locks
// by every object of that camera (the tracker's clones read what the application's object
// preprocessed). Owns its gradient images and its last box histogram. No OpenGL; one thread.
class HistoOrientedGrad : public Modality {
public:
  enum T_FEATURE_RES : int { BHATTACHARYYA = 0, EUCLIDEAN = 1 };

  // Offline: number of orientation bins over 0 to 180 degrees (int, default 9, at least 1).
  static constexpr unsigned int construct_NumBins = 1;
  // Online parameters.
  static constexpr unsigned int sobelAperture = 0x10000;  // int, 3: aperture of the Sobel filter
  static constexpr unsigned int measNoise = 0x10001;      // double, 1.0: written into R[0] as it is
  static constexpr unsigned int featureRes = 0x10002;     // T_FEATURE_RES, BHATTACHARYYA: distance
  static constexpr unsigned int weightMdetect = 0x10003;  // double, 1.0: weight when both comparisons are on
  static constexpr unsigned int weightMtrack = 0x10004;   // double, 0.0: weight when both comparisons are on
  static constexpr unsigned int matchFeatWithMdetect = 0x10005;  // bool, true
  static constexpr unsigned int matchFeatWithMtrack = 0x10006;   // bool, false

  // Modality's checks and messages; a negative camIdx throws as well, since the modality keeps
  // per-camera data. Registers the parameters; does not run init().
  HistoOrientedGrad(modelprojection::Warp* warp, int camIdx);
  // Copies every parameter of other, then runs init().
  HistoOrientedGrad(const HistoOrientedGrad& other);
  ~HistoOrientedGrad() override;

  // Reads the camera size, makes the gradient images and a zero histogram, sizes the class-wide
  // lists (never shrinking them) and makes the camera's bin images that are missing or not of the
  // camera size (zero); bin images of the right size are kept. Throws ModalitiesException when
  // NumBins is below 1.
  void init() override;

  Modality* clone() const override { return new HistoOrientedGrad(*this); }

  // Texture descriptors: for every target with the material "HistoOrientedGrad<id>" holding an
  // 8-bit grey or BGR image, Mdetect[id] = the histogram of the whole texture (clamped to the
  // camera size); targets without such material are skipped. Returns 0. Throws
  // ModalitiesException for a target id not below Target::maxNoTargets() or a texture of
  // another format.
  int sampleModelFeatures(const models::TargetPtrVector& targets) override;
  // Mtrack[id] = box histogram at the target's output state (which must be warped for this
  // camera). Returns 0; throws as sampleModelFeatures for the id.
  int updateModelFeatures(const models::TargetPtrVector& targets) override;

  // For every target: E[0] = distance of the box histogram at the active state of partition part
  // to the enabled references (weighted sum when both are on), R[0] = measNoise; a record that does
  // not hold exactly one feature of dimension 1 gets one associated value first. Returns 0.
  // Throws ModalitiesException "ERROR: matchFeatLevel: state and measurement sizes do not match!",
  // "Please specify the comparison that should take place (Param::matchFeatWithMtrack and/or
  // Param::matchFeatWithMdetect)" when both comparisons are off, and a message naming the target
  // when init() has not run, the id is not below Target::maxNoTargets() or an enabled reference
  // does not hold NumBins values. Records written before the throw stay written.
  int matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                     size_t part) override;
  // Object level is not available: throws the base's ModalitiesException.
  int matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                    size_t part) override;

  using Modality::preProcess;
  // image: the camera frame, 8-bit grey or BGR, of the camera size. With children the image also
  // goes to Modality::preProcess(const CvData&). Rebuilds the camera's integral histogram: bin
  // image b at (x, y) = sum of the votes for bin b of the pixels (x', y') with x' <= x, y' <= y.
  // Returns 0. Throws ModalitiesException when init() has not run or the frame does not fit.
  virtual int preProcess(const core::cvdata::Image& image) override;
  // For every target: Mdetect[id] = NumBins values (new entries 0) with Mtrack[id] copied over
  // its first entries. Returns 0.
  virtual int copyMTrack2MDetect(const models::TargetPtrVector& targets);
  // L1-normalised histogram (unchanged when all bins are 0) of the signed 16-bit one-channel
  // gradient images over columns x1 .. x2 - 1 and rows y1 .. y2 - 1, where x1 = clamp(x),
  // x2 = clamp(x + w) to 0 .. camera width - 1 and y1, y2 likewise to the camera height. Throws
  // ModalitiesException for null or mismatched gradient images, or when that range reaches
  // past them.
  virtual void computeModelFeatureFromImageGradients(std::vector<double>& hist, const IplImage* gx, const IplImage* gy,
                                                     int x, int y, int w, int h);
  // L1-normalised histogram (unchanged when all bins are 0) of the pixels x1 < x <= x2,
  // y1 < y <= y2 of the integral histogram, with x1 = clamp(trunc(box x)), x2 = clamp(trunc(x1 +
  // box width)) to 0 .. camera width - 1 (y likewise) and the box the link-0 screen box of state
  // in this camera. Four lookups per bin. Throws ModalitiesException when init() has not run.
  virtual void computeModelFeatureFromIntegralHistogram(boost::shared_ptr<core::State> state, models::ObjModel& model,
                                                        std::vector<double>& hist);

protected:
  // Distance d(p, q) of two descriptors of n bins for the given type: BHATTACHARYYA
  // sqrt(max(0, 1 - sum sqrt(p q))), EUCLIDEAN the L2 norm of p - q, any other value 0. Throws
  // ModalitiesException when the two sizes differ.
  static double distance(const std::vector<double>& p, const std::vector<double>& q, int type);

  // Fractional bin position t = (angle in degrees, 0 .. 180) x n / 180 of one gradient.
  static double binPosition(double gx, double gy, int n);
  // Bins and shares of one gradient (see the class comment); returns the magnitude.
  static double vote(double gx, double gy, int n, int& b0, int& b1, double& f);
  // mBinPositions[|gy| * kBinTableRow + gx + kBinTableReach] = binPosition(gx, gy, n) for
  // |gx|, |gy| <= kBinTableReach: the per-frame pass looks the bin position up instead of
  // computing an arc tangent per pixel (the same values, so the same votes).
  void buildBinPositions(int n);
  static constexpr int kBinTableReach = 255;
  static constexpr size_t kBinTableRow = 2 * kBinTableReach + 1;
  // Bin count of the last init(); 0 before.
  int mNBins;
  // Bin positions of small gradients for mBinPositionBins bins (0: not built yet).
  std::vector<double> mBinPositions;
  int mBinPositionBins = 0;
  // A row of bin positions, one of magnitudes and one of votes per bin: scratch space of
  // preProcess.
  std::vector<double> mRowScratch;
  size_t checkedId(const models::Target& target, const char* operation) const;
  const std::vector<double>& checkedReference(const std::vector<std::vector<double>>& list, size_t id,
                                              const char* which) const;

  // Last box histogram of matchFeatLevel; null before init().
  std::unique_ptr<std::vector<double>> mHistogram;
  core::util::InitGuard mInitGuard{"HistoOrientedGrad"};
  std::unique_ptr<core::cvdata::Image> mGradX;
  std::unique_ptr<core::cvdata::Image> mGradY;
  int mResx;
  int mResy;
  unsigned int mPixelCount;

  // Per camera: the bin images (64-bit, camera size), Mdetect and Mtrack by target id.
  static std::vector<std::vector<boost::shared_ptr<core::cvdata::Image>>> mHistoOrientedGradStaticDataImage;
  static std::vector<std::vector<std::vector<double>>> mHistoOrientedGradMdetect;
  static std::vector<std::vector<std::vector<double>>> mHistoOrientedGradMtrack;
};

}  // namespace modalities
}  // namespace zorvek

#endif
