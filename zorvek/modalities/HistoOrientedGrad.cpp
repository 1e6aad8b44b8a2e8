/*
 * Describes the image region of an object by a histogram of gradient directions weighted by
 * gradient strength, and measures how far it is from stored reference histograms. For each image,
 * preProcess turns the Sobel gradients into one integral image per direction bin; matchFeatLevel
 * then reads a target's histogram from the corners of its projected bounding box. References come
 * from a model texture (Mdetect) or from the image at the estimated pose (Mtrack), and the latter
 * can be copied over the former. Integral images and references are static, indexed by camera and
 * shared by all instances. init has to precede any processing, and preProcess any reading of the
 * integral images.
 */
#include "zorvek/modalities/HistoOrientedGrad.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/cvprocess/CvtColour.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Math.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <opencv2/imgproc/imgproc_c.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

namespace zorvek {
namespace modalities {

namespace {

// Bin position t and magnitude m of every pixel of one row of gradients: the table (see
// HistoOrientedGrad::buildBinPositions) for small gradients, position() for the others. A loop
// of its own, so that the table reads of many pixels are under way at once.
void rowPositions(const int16_t* gxRow, const int16_t* gyRow, size_t W, int n, const double* table, int reach,
                  size_t tableRow, double (*position)(double, double, int), double* t, double* m) {
  for (size_t x = 0; x < W; ++x) {
    const int gx = gxRow[x], gy = gyRow[x];
    // The values are widened to int first, so negating -32768 does not overflow.
    const int ay = gy < 0 ? -gy : gy;
    // The table covers non-negative gy only, since binPosition ignores its sign. With a reach of
    // 10, the gradient (-3, -2) is found in row 2, column 7.
    t[x] = (gx >= -reach && gx <= reach && ay <= reach)
               ? table[static_cast<size_t>(ay) * tableRow + static_cast<size_t>(gx + reach)]
               : position(gx, gy, n);
  }
  // The counter is shared by both loops: for W = 5 the paired loop handles pixels 0 to 3 and the
  // plain one pixel 4. Without SSE2 the plain loop does the whole row.
  size_t x = 0;
#if defined(__SSE2__)
  // Two at a time: the square root of SSE2 is the correctly rounded one, as std::sqrt.
  for (; x + 2 <= W; x += 2) {
    // _mm_set_pd takes the high element first, so pixel x sits in the low half and is stored back
    // at m[x].
    const __m128d gx = _mm_set_pd(gxRow[x + 1], gxRow[x]), gy = _mm_set_pd(gyRow[x + 1], gyRow[x]);
    _mm_storeu_pd(m + x, _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(gx, gx), _mm_mul_pd(gy, gy))));
  }
#endif
  for (; x < W; ++x) {
    const double gx = gxRow[x], gy = gyRow[x];
    m[x] = std::sqrt(gx * gx + gy * gy);
  }
}

// Votes of one row: votes[b * W + x] = what pixel x gives bin b (n bins, bin after bin), from
// the row's bin positions t and magnitudes m. The two votes of a pixel to one bin (n = 1) are
// summed.
void rowVotes(const double* t, const double* m, size_t W, int n, double* votes) {
  // A pixel votes for at most two bins but sweepBins adds up all of them, so votes left from the
  // previous row must be cleared.
  std::fill(votes, votes + static_cast<size_t>(n) * W, 0.0);
  for (size_t x = 0; x < W; ++x) {
    // A gradient along negative x lies at 180 degrees, where t equals n. The limit keeps it in the
    // last bin: with 9 bins, t = 9 gives b0 = 8 and not an index past the end.
    const int b0 = std::min(static_cast<int>(t[x]), n - 1);
    // Directions wrap around, so the neighbour of the last bin is bin 0. With a single bin both
    // indices are 0.
    const int b1 = b0 + 1 == n ? 0 : b0 + 1;
    const double f = t[x] - b0;
    votes[static_cast<size_t>(b0) * W + x] += m[x] * f;
    votes[static_cast<size_t>(b1) * W + x] += m[x] * (1.0 - f);
  }
}

// Row y of K bin images at once (K independent running sums, so that the additions overlap):
// cur[k][x] = prev[k][x] + (votes of bin k, pixels 0 .. x); prev null for the first row.
template <int K>
void sweepBins(const double* const* votes, const double* const* prev, double* const* cur, size_t W) {
  // The running sums start from 0 for each row; what lies above is added through prev.
  double run[K] = {};
  // Testing the first pointer is enough, because preProcess sets prev to null for all bins of row
  // 0 and for none of a later row.
  if (prev[0] == nullptr) {
    for (size_t x = 0; x < W; ++x)
      for (int k = 0; k < K; ++k) cur[k][x] = (run[k] += votes[k][x]);
  } else {
    for (size_t x = 0; x < W; ++x)
      for (int k = 0; k < K; ++k) cur[k][x] = prev[k][x] + (run[k] += votes[k][x]);
  }
}

}  // namespace

using core::cvdata::Image;

// Indexed by camera, then bin. Instances on one camera share these images, so a histogram is read
// from whatever preProcess last wrote for that camera.
std::vector<std::vector<boost::shared_ptr<Image>>> HistoOrientedGrad::mHistoOrientedGradStaticDataImage;
// Indexed by camera, target id and bin; an empty inner vector means that no reference exists yet.
// The Mtrack list has the same layout.
std::vector<std::vector<std::vector<double>>> HistoOrientedGrad::mHistoOrientedGradMdetect;
std::vector<std::vector<std::vector<double>>> HistoOrientedGrad::mHistoOrientedGradMtrack;

namespace {

// Box edge to a pixel index: truncation toward zero, then clamped to 0 .. hi. Clamping in double
// first keeps boxes far outside the image (or NaN) well defined.
int edgeIndex(double v, int hi) {
  // Written as a negation so that NaN, which fails every comparison, also ends up at 0. With hi =
  // 639, -3.5 gives 0, 12.9 gives 12 and 700.2 gives 639.
  if (!(v > 0.0)) return 0;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<int>(v);
}

// Scales the bins to a sum of 1, so that boxes of different size and contrast can be compared. A
// histogram without votes stays all zero instead of becoming NaN.
void normaliseL1(std::vector<double>& hist) {
  double sum = 0.0;
  for (double v : hist) sum += v;
  if (sum != 0.0)
    for (double& v : hist) v /= sum;
}

// The row step is applied before the cast to double because it counts bytes and may include
// padding at the end of a row.
const double* row(const Image& image, int y) {
  return reinterpret_cast<const double*>(image.imageBuffer() + static_cast<size_t>(y) * image.widthStep());
}

// Stands in for a camera that has no descriptor list, so that checkedReference raises its own
// error instead of an index running past the outer list. Being a namespace constant, it outlives
// the references bound to it.
const std::vector<std::vector<double>> kNoDescriptors;

}  // namespace

// Sizes stay 0 and the init guard is not marked ready here; init does both. By default a target is
// compared with its Mdetect reference alone.
HistoOrientedGrad::HistoOrientedGrad(modelprojection::Warp* warp, int camIdx)
    : Modality(warp, camIdx), mNBins(0), mResx(0), mResy(0), mPixelCount(0) {
  if (camIdx < 0)
    throw ModalitiesException("HistoOrientedGrad::HistoOrientedGrad(): camera index " + std::to_string(camIdx) +
                              " is negative, the modality keeps per-camera images");
  addParameter<int>(construct_NumBins, 9);
  addParameter<int>(sobelAperture, 3);
  addParameter<double>(measNoise, 1.0);
  addParameter<T_FEATURE_RES>(featureRes, BHATTACHARYYA);
  // The two weights take effect only when both matchFeatWith flags are set; a single comparison is
  // used unweighted.
  addParameter<double>(weightMdetect, 1.0);
  addParameter<double>(weightMtrack, 0.0);
  addParameter<bool>(matchFeatWithMdetect, true);
  addParameter<bool>(matchFeatWithMtrack, false);
}

// Copies the parameters and then runs init, so the copy gets gradient images and a histogram
// buffer of its own and is ready for use. The integral images and references are static and remain
// common to both.
HistoOrientedGrad::HistoOrientedGrad(const HistoOrientedGrad& other)
    : Modality(other), mNBins(0), mResx(0), mResy(0), mPixelCount(0) {
  addParameter<int>(construct_NumBins, other.getParameter<int>(construct_NumBins));
  addParameter<int>(sobelAperture, other.getParameter<int>(sobelAperture));
  addParameter<double>(measNoise, other.getParameter<double>(measNoise));
  addParameter<T_FEATURE_RES>(featureRes, other.getParameter<T_FEATURE_RES>(featureRes));
  addParameter<double>(weightMdetect, other.getParameter<double>(weightMdetect));
  addParameter<double>(weightMtrack, other.getParameter<double>(weightMtrack));
  addParameter<bool>(matchFeatWithMdetect, other.getParameter<bool>(matchFeatWithMdetect));
  addParameter<bool>(matchFeatWithMtrack, other.getParameter<bool>(matchFeatWithMtrack));
  init();
}

HistoOrientedGrad::~HistoOrientedGrad() = default;

void HistoOrientedGrad::init() {
  Modality::init();
  // The guard is withdrawn before anything can throw, so a failed repeated init leaves the object
  // unusable rather than half set up with old sizes.
  mInitGuard.invalidate();
  const int n = getParameter<int>(construct_NumBins);
  if (n < 1)
    throw ModalitiesException("HistoOrientedGrad::init(): the number of bins must be at least 1, not " +
                              std::to_string(n));
  getWarp()->getImageSensor(static_cast<unsigned>(mCamIdx))->projectionLayerSize(mResx, mResy);
  mNBins = n;
  // Signed 16-bit, because Sobel derivatives of 8-bit images can be negative and exceed 8 bits: a
  // 3 x 3 kernel reaches 4 * 255 = 1020 either way.
  mGradX.reset(new Image(mResx, mResy, 0, -16));
  mGradY.reset(new Image(mResx, mResy, 0, -16));
  mHistogram.reset(new std::vector<double>(static_cast<size_t>(n), 0.0));

  // Other objects may use more cameras or bins: the lists only grow.
  const size_t nSensors = getWarp()->getImageSensorCount();
  if (mHistoOrientedGradStaticDataImage.size() < nSensors) mHistoOrientedGradStaticDataImage.resize(nSensors);
  if (mHistoOrientedGradMdetect.size() < nSensors) mHistoOrientedGradMdetect.resize(nSensors);
  if (mHistoOrientedGradMtrack.size() < nSensors) mHistoOrientedGradMtrack.resize(nSensors);
  std::vector<boost::shared_ptr<Image>>& bins = mHistoOrientedGradStaticDataImage[mCamIdx];
  if (bins.size() < static_cast<size_t>(n)) bins.resize(static_cast<size_t>(n));
  // Visits all bin images of the camera, including those beyond n that another instance may have
  // asked for, so that they keep one common size. Images that already fit are kept with their
  // contents.
  for (boost::shared_ptr<Image>& b : bins)
    if (!b || b->width() != mResx || b->height() != mResy) b.reset(new Image(mResx, mResy, 0, 64));

  mPixelCount = static_cast<unsigned int>(mResx) * static_cast<unsigned int>(mResy);
  clearParameterStatus();
  mInitGuard.markReady();
}

double HistoOrientedGrad::binPosition(double gx, double gy, int n) {
  // Taking the absolute value of gy folds the full circle onto a half circle, so gradients that
  // differ only in the sign of gy share a position. For (0, -5) the angle is 90 degrees, which
  // with 9 bins is position 4.5. A zero gradient gives position 0, harmless since its magnitude is
  // 0 too.
  const double angle = math::Units::toDeg(std::atan2(std::fabs(gy), gx));  // 0 .. 180
  return angle * (n / 180.0);
}

// Single-pixel counterpart of rowPositions and rowVotes. Texture histograms are built with this
// one and image histograms with those, and distance compares the results, so the bin choice and
// weights must stay the same in both.
double HistoOrientedGrad::vote(double gx, double gy, int n, int& b0, int& b1, double& f) {
  const double t = binPosition(gx, gy, n);
  b0 = math::Math::getMin(static_cast<int>(t), n - 1);
  b1 = (b0 + 1) % n;
  f = t - b0;
  return std::sqrt(gx * gx + gy * gy);
}

// Fills the table through binPosition itself, so a lookup gives exactly the value that the direct
// calculation would. The entries depend on the bin count, which is recorded so that preProcess can
// tell when they are out of date.
void HistoOrientedGrad::buildBinPositions(int n) {
  mBinPositions.resize(kBinTableRow * (kBinTableReach + 1));
  for (int ay = 0; ay <= kBinTableReach; ++ay)
    for (int gx = -kBinTableReach; gx <= kBinTableReach; ++gx)
      mBinPositions[static_cast<size_t>(ay) * kBinTableRow + static_cast<size_t>(gx + kBinTableReach)] =
          binPosition(gx, ay, n);
  mBinPositionBins = n;
}

// The descriptor lists are sized to Target::maxNoTargets(), and the callers index them with the
// returned id without a further test.
size_t HistoOrientedGrad::checkedId(const models::Target& target, const char* operation) const {
  const uint32_t id = target.getTargetId();
  if (id >= models::Target::maxNoTargets())
    throw ModalitiesException(std::string("HistoOrientedGrad::") + operation + ": target id " + std::to_string(id) +
                              " is not below Target::maxNoTargets()");
  return id;
}

const std::vector<double>& HistoOrientedGrad::checkedReference(const std::vector<std::vector<double>>& list,
                                                               size_t id, const char* which) const {
  // Catches a reference that was not computed, whose vector is empty, as well as one made with a
  // different number of bins.
  if (id >= list.size() || list[id].size() != static_cast<size_t>(mNBins))
    throw ModalitiesException(std::string("HistoOrientedGrad::matchFeatLevel(): the ") + which +
                              " descriptor of target " + std::to_string(id) + " does not hold " +
                              std::to_string(mNBins) + " bins (not computed?)");
  return list[id];
}

int HistoOrientedGrad::preProcess(const Image& image) {
  // With child modalities present, the base class handles the image first, before this object's
  // own state and image checks.
  if (mNChildren != 0) Modality::preProcess(static_cast<const core::cvdata::CvData&>(image));
  mInitGuard.require<ModalitiesException>("preProcess");
  if (image.width() != mResx || image.height() != mResy || image.bitsPerChannel() != 8 ||
      (image.nChannels() != 1 && image.nChannels() != 3))
    throw ModalitiesException("HistoOrientedGrad::preProcess(): the image must be an 8-bit grey or colour image of "
                              "the camera size " + std::to_string(mResx) + " x " + std::to_string(mResy));

  const int aperture = getParameter<int>(sobelAperture);
  if (image.channels() != 0) {
    Image grey(mResx, mResy, 0, 8);
    cvprocess::CvtColour::cvtColour(image, cvprocess::CvtColour::BGR, cvprocess::CvtColour::GREY, grey);
    cvSobel(grey.iplImage(), mGradX->iplImage(), 1, 0, aperture);
    cvSobel(grey.iplImage(), mGradY->iplImage(), 0, 1, aperture);
  } else {
    cvSobel(image.iplImage(), mGradX->iplImage(), 1, 0, aperture);
    cvSobel(image.iplImage(), mGradY->iplImage(), 0, 1, aperture);
  }

  // Inclusive integral image of every bin, I_b(x, y) = I_b(x, y - 1) + (votes for b of the pixels
  // 0 .. x of row y), row by row: the bin positions (looked up for small gradients) and
  // magnitudes of the row, its votes, then every bin image swept along the row, three bins at a
  // time, so that every image is written in memory order.
  const int n = mNBins;
  // The table survives from image to image and is rebuilt only after a change of the bin count.
  if (mBinPositionBins != n) buildBinPositions(n);
  const size_t W = static_cast<size_t>(mResx);
  const std::vector<boost::shared_ptr<Image>>& bins = mHistoOrientedGradStaticDataImage[mCamIdx];
  // Scratch space: the bin positions, magnitudes and votes of a row.
  mRowScratch.resize((2 + static_cast<size_t>(n)) * W);
  // One buffer holds W positions, then W magnitudes, then n blocks of W votes. With 9 bins and a
  // width of 640 that is 11 * 640 = 7040 values, and the votes of bin b start at (2 + b) * 640.
  // The pointers are taken after the resize, which may move the buffer.
  double* positions = mRowScratch.data();
  double* magnitudes = positions + W;
  double* votes = magnitudes + W;
  std::vector<double*> cur(static_cast<size_t>(n));
  std::vector<const double*> prev(static_cast<size_t>(n)), binVotes(static_cast<size_t>(n));
  // Set once for all rows, because the vote buffer is refilled in place.
  for (int b = 0; b < n; ++b) binVotes[b] = votes + static_cast<size_t>(b) * W;
  // Rows must run downwards, since each one adds to the finished row above it.
  for (int y = 0; y < mResy; ++y) {
    for (int b = 0; b < n; ++b) {
      cur[b] = reinterpret_cast<double*>((*bins[b])(0, y, 0));
      prev[b] = y > 0 ? reinterpret_cast<const double*>((*bins[b])(0, y - 1, 0)) : nullptr;
    }
    rowPositions(reinterpret_cast<const int16_t*>((*mGradX)(0, y, 0)),
                 reinterpret_cast<const int16_t*>((*mGradY)(0, y, 0)), W, n, mBinPositions.data(), kBinTableReach,
                 kBinTableRow, &HistoOrientedGrad::binPosition, positions, magnitudes);
    rowVotes(positions, magnitudes, W, n, votes);
    int b = 0;
    // Nine bins take three triple sweeps; with ten, the loop below does the remaining one.
    for (; b + 3 <= n; b += 3) sweepBins<3>(&binVotes[b], &prev[b], &cur[b], W);
    for (; b < n; ++b) sweepBins<1>(&binVotes[b], &prev[b], &cur[b], W);
  }
  return 0;
}

// Costs four reads per bin, however large the box is. The images must already have been filled by
// preProcess for the frame in question.
void HistoOrientedGrad::computeModelFeatureFromIntegralHistogram(boost::shared_ptr<core::State> state,
                                                                 models::ObjModel& model, std::vector<double>& hist) {
  mInitGuard.require<ModalitiesException>("computeModelFeatureFromIntegralHistogram");
  double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
  getWarp()->getScreenBoundingLimits(state, model, x, y, w, h, mCamIdx, 0);
  // The far corner is measured from the clamped near corner.
  const int x1 = edgeIndex(x, mResx - 1), y1 = edgeIndex(y, mResy - 1);
  // For x = -20 and w = 100, x1 is 0 and x2 is 100.
  const int x2 = edgeIndex(x1 + w, mResx - 1), y2 = edgeIndex(y1 + h, mResy - 1);

  const std::vector<boost::shared_ptr<Image>>& bins = mHistoOrientedGradStaticDataImage[mCamIdx];
  hist.assign(static_cast<size_t>(mNBins), 0.0);
  for (int b = 0; b < mNBins; ++b) {
    const Image& I = *bins[b];
    // Pixels with x1 < x <= x2 and y1 < y <= y2.
    const double a = row(I, y1)[x1], d = row(I, y2)[x2], c = row(I, y2)[x1], e = row(I, y1)[x2];
    // The sum up to the far corner minus the strips left and above, with their overlap a added
    // back. With one vote per pixel and a box from (1, 1) to (3, 3), this is 4 + 16 - 8 - 8 = 4,
    // the 2 x 2 pixels at 2 and 3.
    const double sum = a + d - c - e;
    // The corners are sums over large areas: a box without votes leaves rounding noise of either
    // sign, which the normalisation would blow up. Values within the rounding bound of the three
    // additions count as 0.
    const double noise = 4.0 * std::numeric_limits<double>::epsilon() * (a + d + c + e);
    // A box of zero width or height has pairwise equal corners and gives 0 in every bin. Such a
    // histogram passes through the normalisation unchanged and has Bhattacharyya distance 1 from
    // any reference.
    hist[b] = sum > noise ? sum : 0.0;
  }
  normaliseL1(hist);
}

// Adds up the votes pixel by pixel, for gradients that have no integral images, such as those of a
// model texture.
void HistoOrientedGrad::computeModelFeatureFromImageGradients(std::vector<double>& hist, const IplImage* gx,
                                                              const IplImage* gy, int x, int y, int w, int h) {
  mInitGuard.require<ModalitiesException>("computeModelFeatureFromImageGradients");
  // The loops below read the rows as int16_t without further tests, so depth, channel count and
  // equal size are settled here.
  if (gx == nullptr || gy == nullptr || gx->depth != static_cast<int>(IPL_DEPTH_16S) || gy->depth != static_cast<int>(IPL_DEPTH_16S) ||
      gx->nChannels != 1 || gy->nChannels != 1 || gx->width != gy->width || gx->height != gy->height)
    throw ModalitiesException("HistoOrientedGrad::computeModelFeatureFromImageGradients(): the gradient images must "
                              "be two one-channel signed 16-bit images of one size");
  const int n = mNBins;
  hist.assign(static_cast<size_t>(n), 0.0);
  // The box is cropped to the camera size, not to the gradient images, which is why their size
  // needs the separate check that follows.
  const int x2 = math::Math::getCrop(x + w, 0, mResx - 1), y2 = math::Math::getCrop(y + h, 0, mResy - 1);
  const int x1 = math::Math::getCrop(x, 0, mResx - 1), y1 = math::Math::getCrop(y, 0, mResy - 1);
  if (x2 > gx->width || y2 > gx->height)
    throw ModalitiesException("HistoOrientedGrad::computeModelFeatureFromImageGradients(): the box reaches past the " +
                              std::to_string(gx->width) + " x " + std::to_string(gx->height) + " gradient images");
  // The far edges are exclusive here, whereas the integral images leave out the near ones.
  for (int px = x1; px < x2; ++px) {
    for (int py = y1; py < y2; ++py) {
      const int16_t vx = reinterpret_cast<const int16_t*>(gx->imageData + static_cast<size_t>(py) * gx->widthStep)[px];
      const int16_t vy = reinterpret_cast<const int16_t*>(gy->imageData + static_cast<size_t>(py) * gy->widthStep)[px];
      int b0, b1;
      double f;
      const double m = vote(vx, vy, n, b0, b1, f);
      hist[b0] += m * f;
      hist[b1] += m * (1.0 - f);
    }
  }
  normaliseL1(hist);
}

int HistoOrientedGrad::sampleModelFeatures(const models::TargetPtrVector& targets) {
  mInitGuard.require<ModalitiesException>("sampleModelFeatures");
  std::vector<std::vector<double>>& mdetect = mHistoOrientedGradMdetect[mCamIdx];
  // Sized for all possible ids before the loop, so mdetect[id] is valid for any id that checkedId
  // accepts.
  if (mdetect.size() < models::Target::maxNoTargets()) mdetect.resize(models::Target::maxNoTargets());
  const int aperture = getParameter<int>(sobelAperture);
  for (const auto& target : targets) {
    const size_t id = checkedId(*target, "sampleModelFeatures()");
    char name[64];
    // The texture is looked up by a name that contains the target id, for example
    // HistoOrientedGrad3 for target 3.
    std::snprintf(name, sizeof(name), "HistoOrientedGrad%d", static_cast<int>(id));
    core::cvdata::ShapeAppearance* shape = target->objModel()->getShapeApp();
    const core::cvdata::ShapeAppearance::Material* material = shape ? shape->getMaterialByName(name) : nullptr;
    // A target without such a texture is skipped and keeps the reference it had. If it had none, a
    // later comparison with Mdetect throws in checkedReference.
    if (material == nullptr || !material->image) continue;
    const Image& texture = *material->image;
    if (texture.bitsPerChannel() != 8 || (texture.nChannels() != 1 && texture.nChannels() != 3))
      throw ModalitiesException(std::string("HistoOrientedGrad::sampleModelFeatures(): the texture of material ") +
                                name + " must be an 8-bit grey or BGR image");
    const int tw = texture.width(), th = texture.height();
    Image grey(tw, th, 0, 8);
    if (texture.nChannels() == 3)
      cvCvtColor(texture.iplImage(), grey.iplImage(), CV_BGR2GRAY);
    else
      grey = texture;
    Image gx(tw, th, 0, -16), gy(tw, th, 0, -16);
    cvSobel(grey.iplImage(), gx.iplImage(), 1, 0, aperture);
    cvSobel(grey.iplImage(), gy.iplImage(), 0, 1, aperture);
    // The whole texture serves as the box, so it should show the object without much surrounding.
    computeModelFeatureFromImageGradients(mdetect[id], gx.iplImage(), gy.iplImage(), 0, 0, tw, th);
  }
  return 0;
}

// Takes the histogram at each target's output state as its new Mtrack reference, replacing the old
// one completely. It reads the current integral images, so it belongs after preProcess and after
// the pose of that frame has been estimated.
int HistoOrientedGrad::updateModelFeatures(const models::TargetPtrVector& targets) {
  mInitGuard.require<ModalitiesException>("updateModelFeatures");
  std::vector<std::vector<double>>& mtrack = mHistoOrientedGradMtrack[mCamIdx];
  if (mtrack.size() < models::Target::maxNoTargets()) mtrack.resize(models::Target::maxNoTargets());
  for (const auto& target : targets) {
    const size_t id = checkedId(*target, "updateModelFeatures()");
    computeModelFeatureFromIntegralHistogram(target->outputState(), *target->objModel(), mtrack[id]);
  }
  return 0;
}

int HistoOrientedGrad::copyMTrack2MDetect(const models::TargetPtrVector& targets) {
  mInitGuard.require<ModalitiesException>("copyMTrack2MDetect");
  std::vector<std::vector<double>>& mdetect = mHistoOrientedGradMdetect[mCamIdx];
  std::vector<std::vector<double>>& mtrack = mHistoOrientedGradMtrack[mCamIdx];
  if (mdetect.size() < models::Target::maxNoTargets()) mdetect.resize(models::Target::maxNoTargets());
  if (mtrack.size() < models::Target::maxNoTargets()) mtrack.resize(models::Target::maxNoTargets());
  const size_t n = static_cast<size_t>(mNBins);
  for (const auto& target : targets) {
    const size_t id = checkedId(*target, "copyMTrack2MDetect()");
    // Existing values survive this resize. If the target has no Mtrack descriptor, the loop below
    // copies nothing, and Mdetect keeps its old values, or zeros where it had none.
    mdetect[id].resize(n, 0.0);
    for (size_t b = 0; b < n && b < mtrack[id].size(); ++b) mdetect[id][b] = mtrack[id][b];
  }
  return 0;
}

double HistoOrientedGrad::distance(const std::vector<double>& p, const std::vector<double>& q, int type) {
  // The loops index q with the size of p, so unequal lengths would read past the end.
  if (p.size() != q.size())
    throw ModalitiesException("HistoOrientedGrad::distance(): descriptors of " + std::to_string(p.size()) + " and " +
                              std::to_string(q.size()) + " bins cannot be compared");
  double sum = 0.0;
  switch (type) {
    case BHATTACHARYYA:
      // For histograms that sum to 1, the coefficient is 1 if they are equal and 0 if they share
      // no bin, so the distance runs from 0 to 1. For (1, 0) and (0.5, 0.5) it is sqrt(1 - 0.707),
      // about 0.54.
      for (size_t b = 0; b < p.size(); ++b) sum += std::sqrt(p[b] * q[b]);
      // Rounding can carry the coefficient of two equal histograms just past 1.
      return std::sqrt(math::Math::getMax(0.0, 1.0 - sum));
    case EUCLIDEAN:
      // The same pair, (1, 0) and (0.5, 0.5), gives sqrt(0.25 + 0.25), about 0.71, so the two
      // measures are scaled differently and measNoise has to suit the one chosen.
      for (size_t b = 0; b < p.size(); ++b) sum += (p[b] - q[b]) * (p[b] - q[b]);
      return std::sqrt(sum);
    default:
      return 0.0;
  }
}

// Produces one number per target: E holds the distance to the reference and R the configured
// noise. A missing reference throws and ends the call, leaving the remaining targets unprocessed.
int HistoOrientedGrad::matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                                      size_t part) {
  if (targets.size() != meas.size())
    throw ModalitiesException("ERROR: matchFeatLevel: state and measurement sizes do not match!");
  mInitGuard.require<ModalitiesException>("matchFeatLevel");
  const bool withDetect = getParameter<bool>(matchFeatWithMdetect);
  const bool withTrack = getParameter<bool>(matchFeatWithMtrack);
  const int type = static_cast<int>(getParameter<T_FEATURE_RES>(featureRes));
  const std::vector<std::vector<double>>& mdetect =
      static_cast<size_t>(mCamIdx) < mHistoOrientedGradMdetect.size() ? mHistoOrientedGradMdetect[mCamIdx] : kNoDescriptors;
  const std::vector<std::vector<double>>& mtrack =
      static_cast<size_t>(mCamIdx) < mHistoOrientedGradMtrack.size() ? mHistoOrientedGradMtrack[mCamIdx] : kNoDescriptors;

  for (size_t i = 0; i < targets.size(); ++i) {
    const size_t id = checkedId(*targets[i], "matchFeatLevel()");
    core::cvdata::T_MEAS_FEAT& m = *meas[i];
    // A record that already has the right shape is reused, which avoids allocating it again for
    // every hypothesis and frame.
    if (m.getNMeas() != 1 || m.getFeatElementDim() != 1 || m.E.empty() || m.R.empty()) {
      m.resizeAssoc(1, 1);
      m.resizeE(1, 1, nullptr);
      m.resizeR(1, 1);
    }
    // mHistogram is a scratch buffer shared by all targets, so its contents hold only until the
    // next pass of the loop.
    computeModelFeatureFromIntegralHistogram(targets[i]->activeState(part), *targets[i]->objModel(), *mHistogram);
    const std::vector<double>& h = *mHistogram;
    double dist = 0.0;
    // The weights are used as given and need not sum to 1. Weights of 0.7 and 0.3 with distances
    // of 0.2 and 0.5 give 0.14 + 0.15 = 0.29.
    if (withDetect && withTrack)
      dist = getParameter<double>(weightMdetect) * distance(h, checkedReference(mdetect, id, "Mdetect"), type) +
             getParameter<double>(weightMtrack) * distance(h, checkedReference(mtrack, id, "Mtrack"), type);
    else if (withDetect)
      dist = distance(h, checkedReference(mdetect, id, "Mdetect"), type);
    else if (withTrack)
      dist = distance(h, checkedReference(mtrack, id, "Mtrack"), type);
    else
      throw ModalitiesException(
          "Please specify the comparison that should take place (Param::matchFeatWithMtrack and/or "
          "Param::matchFeatWithMdetect)");
    m.E[0] = dist;
    m.R[0] = getParameter<double>(measNoise);
  }
  return 0;
}

int HistoOrientedGrad::matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                                     size_t part) {
  return Modality::matchObjLevel(targets, meas, part);
}

}  // namespace modalities
}  // namespace zorvek
