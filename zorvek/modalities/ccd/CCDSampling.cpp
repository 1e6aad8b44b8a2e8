/*
 * Places samples along the normal on both sides of each contour point and gathers the pixel
 * colours under them into weighted sums. CollectSamplePoints comes first: it writes the positions,
 * links, half-widths and invalid flags that the later steps read. LocalStatistics then sums the
 * colours, blurs the sums along the contour and normalises them, which needs the weight table and
 * the target's blur table to be filled already. The arrays hold one target at a time, so a
 * target's steps must finish before the next one is collected.
 */
#include "zorvek/core/cvdata/features/VisContourSamplePts.h"
#include "zorvek/modalities/ContourCCD.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modalities/ccd/CCDCore.h"

#include <cmath>
#include <limits>
#include <string>

namespace zorvek {
namespace modalities {

namespace {
// Contour points closer than this to the image border are not used.
constexpr double kBorder = 10.0;
// Shortest edge normal that still gives a direction.
constexpr double kMinNormalLength = 1e-6;
}  // namespace

// Works in two passes: the first copies the point data and applies the border test, the second
// places the samples of the points that passed. An exception can leave the arrays partly
// overwritten, so they must be collected again before use.
void CCDCore::CollectSamplePoints(core::cvdata::Pose* pose, int iter, core::cvdata::VisContourSamplePts* samples,
                                  int t) {
  (void)pose;
  if (samples == nullptr) throw ModalitiesException("CCDCore::CollectSamplePoints(): the sample set must not be null");
  const int n = pointCount(t, "CollectSamplePoints");

  // Search half-width of every link, shrinking geometrically with the iteration.
  const std::vector<double> a = mOwner->getParameter<std::vector<double>>(ContourCCD::searchHalfWidth);
  const std::vector<double> b = mOwner->getParameter<std::vector<double>>(ContourCCD::searchShrink);
  mSearchHalfWidth.resize(a.size());
  // With a = 40 and b = 0.5, iteration 2 gives 40 * 0.25 = 10 pixels. A link without a shrink
  // entry gets NaN, which raises an error only if a valid point uses that link.
  for (size_t k = 0; k < a.size(); ++k)
    mSearchHalfWidth[k] = k < b.size() ? a[k] * std::pow(b[k], iter) : std::numeric_limits<double>::quiet_NaN();

  mLinks.resize(static_cast<size_t>(n));
  int i = 0;
  for (const auto& edge : samples->mEdges) {
    for (const auto* p : edge.points) {
      // Leaves only the inner loop; later edges stop at their first point, so points beyond n are
      // ignored.
      if (i >= n) break;
      if (p->jacobian.size() < static_cast<size_t>(mD))
        throw ModalitiesException("CCDCore::CollectSamplePoints(): contour point " + std::to_string(i) + " of target " +
                                  std::to_string(t) + " has " + std::to_string(p->jacobian.size()) +
                                  " screen Jacobian entries, fewer than the pose dof " + std::to_string(mD));
      mLinks[i] = edge.linkId;
      for (int d = 0; d < mD; ++d) {
        mJacX[d][i] = p->jacobian[d][0];
        mJacY[d][i] = p->jacobian[d][1];
      }
      mPointX[i] = p->screenPoint[0];
      mPointY[i] = p->screenPoint[1];
      mNormalX[i] = edge.normal[0];
      mNormalY[i] = edge.normal[1];
      // Rounds to the nearest pixel before the border test: for a width of 640, X must lie in 10
      // .. 629, so 9.5 is accepted and 9.4 is not.
      const double X = std::trunc(mPointX[i] + 0.5);
      const double Y = std::trunc(mPointY[i] + 0.5);
      const bool inside = X >= kBorder && X <= mImageWidth - 1 - kBorder && Y >= kBorder &&
                          Y <= mImageHeight - 1 - kBorder;
      // Set afresh on each call, so a point that NormalizeStatistics ruled out earlier can become
      // valid again.
      mPointInvalid[i] = inside ? 0 : 1;
      ++i;
    }
  }
  if (i < n)
    throw ModalitiesException("CCDCore::CollectSamplePoints(): the sample set of target " + std::to_string(t) +
                              " holds fewer than its " + std::to_string(n) + " recorded points");

  for (i = 0; i < n; ++i) {
    if (mPointInvalid[i]) continue;
    const int k = mLinks[i];
    const double h = k >= 0 && static_cast<size_t>(k) < mSearchHalfWidth.size()
                         ? mSearchHalfWidth[static_cast<size_t>(k)]
                         : std::numeric_limits<double>::quiet_NaN();
    // The negated comparison also catches NaN, which stands for an unknown link or a missing
    // shrink entry.
    if (!(h > 0.0) || !std::isfinite(h))
      throw ModalitiesException("CCDCore::CollectSamplePoints(): link " + std::to_string(k) +
                                " needs a positive finite search half-width (searchHalfWidth and searchShrink " +
                                "entries), got " + std::to_string(h) + " at iteration " + std::to_string(iter));
    const double len = std::sqrt(mNormalX[i] * mNormalX[i] + mNormalY[i] * mNormalY[i]);
    if (len <= kMinNormalLength) {
      // The sample slots of a skipped point keep their old contents, so readers must test
      // mPointInvalid before the sample flags.
      mPointInvalid[i] = 1;
      continue;
    }
    const double nx = mNormalX[i] / len;
    const double ny = mNormalY[i] / len;
    for (int s = 0; s < mL; ++s) {
      // With L = 4 and h = 20 the distances are 5, 10, 15 and 20: no sample sits on the contour
      // itself, and the outermost is a full half-width away. ComputeMeasJacobian relies on that
      // outermost sample to recover the unit normal.
      const double delta = static_cast<double>(s + 1) / mL * h;
      const size_t idx = static_cast<size_t>(mL) * i + s;
      mSample1X[idx] = mPointX[i] + nx * delta;
      mSample1Y[idx] = mPointY[i] + ny * delta;
      mSample2X[idx] = mPointX[i] - nx * delta;
      mSample2Y[idx] = mPointY[i] - ny * delta;
      // Pixel centres lie on integers: a sample reads the pixel nearest to it (truncation would
      // read the pixel above and to the left half the time and shift the contour by half a pixel).
      const auto usable = [this](double x, double y) {
        // Floor, unlike truncation, keeps positions left of the image negative: x = -0.7 gives -1
        // and is rejected, where truncation would give 0.
        const double X = std::floor(x + 0.5);
        const double Y = std::floor(y + 0.5);
        return X >= 0.0 && X <= mImageWidth - 2 && Y >= 0.0 && Y <= mImageHeight - 2;
      };
      mSampleInvalid[idx] = usable(mSample1X[idx], mSample1Y[idx]) ? 0 : 1;
      mSampleInvalid[static_cast<size_t>(mL) * n + idx] = usable(mSample2X[idx], mSample2Y[idx]) ? 0 : 1;
    }
  }
}

void CCDCore::LocalStatistics(IplImage* image, int iter, core::cvdata::VisContourSamplePts* samples, int t) {
  (void)iter;
  (void)samples;
  // The order is fixed: blurring reads the raw sums, and normalising divides the blurred ones.
  ComputeUnnormalizedStatistics(image, t);
  SpaceBlurring(t);
  NormalizeStatistics(t);
}

void CCDCore::ComputeUnnormalizedStatistics(IplImage* image, int t) {
  if (image == nullptr || image->nChannels != 3 || image->depth != IPL_DEPTH_8U || image->width < mImageWidth ||
      image->height < mImageHeight)
    throw ModalitiesException("CCDCore::ComputeUnnormalizedStatistics(): the image must be three-channel 8-bit of at "
                              "least " + std::to_string(mImageWidth) + " x " + std::to_string(mImageHeight) +
                              " pixels");
  const int n = pointCount(t, "ComputeUnnormalizedStatistics");
  const size_t sideOffset = static_cast<size_t>(mL) * n;
  for (int i = 0; i < n; ++i) {
    if (mPointInvalid[i]) continue;
    struct Side {
      const std::vector<double>& x;
      const std::vector<double>& y;
      size_t flagOffset;
      std::vector<double>* colour;
      double& s0;
      double* s1;
      double* s2;
    };
    Side sides[2] = {{mSample1X, mSample1Y, 0, mColour1, mS0_1[i], &mS1_1[3 * i], &mS2_1[6 * i]},
                     {mSample2X, mSample2Y, sideOffset, mColour2, mS0_2[i], &mS1_2[3 * i], &mS2_2[6 * i]}};
    for (Side& side : sides) {
      // Cleared because the arrays still hold earlier sums. A side with no usable sample keeps
      // zeros here and can still receive colour from neighbouring points in SpaceBlurring.
      side.s0 = 0.0;
      for (int k = 0; k < 3; ++k) side.s1[k] = 0.0;
      for (int k = 0; k < 6; ++k) side.s2[k] = 0.0;
      for (int s = 0; s < mL; ++s) {
        const size_t idx = static_cast<size_t>(mL) * i + s;
        if (mSampleInvalid[side.flagOffset + idx]) continue;
        // Must round exactly as the usable test in CollectSamplePoints does, or the pixel read
        // would not be the one that was bounds-checked.
        const int X = static_cast<int>(std::floor(side.x[idx] + 0.5));
        const int Y = static_cast<int>(std::floor(side.y[idx] + 0.5));
        // Rows are widthStep bytes apart, which may exceed three bytes per pixel because of
        // padding.
        const unsigned char* px =
            reinterpret_cast<const unsigned char*>(image->imageData) + static_cast<size_t>(Y) * image->widthStep +
            static_cast<size_t>(X) * 3;
        const double c[3] = {static_cast<double>(px[2]), static_cast<double>(px[1]), static_cast<double>(px[0])};
        const double w = mW[s];
        side.s0 += w;
        for (int k = 0; k < 3; ++k) {
          side.s1[k] += w * c[k];
          // Stored without the weight, because ComputeMeasJacobian subtracts the expected colour
          // from it.
          side.colour[k][idx] = c[k];
        }
        // Only the upper triangle is summed, as the matrix is symmetric. For c = (10, 20, 30) and
        // w = 0.5, entry 0 grows by 50 and entry 1 by 100.
        side.s2[0] += w * c[0] * c[0];
        side.s2[1] += w * c[0] * c[1];
        side.s2[2] += w * c[0] * c[2];
        side.s2[3] += w * c[1] * c[1];
        side.s2[4] += w * c[1] * c[2];
        side.s2[5] += w * c[2] * c[2];
      }
    }
  }
}

}  // namespace modalities
}  // namespace zorvek
