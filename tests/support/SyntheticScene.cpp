/*
 * Draws test frames whose true geometry is known exactly. Construction fills a background with
 * random blocks, and each added square gets its own random texture and four corner positions.
 * Rendering warps the textures through the homographies given by those corners, blends them over
 * the background in float, then adds noise and converts to 8 bits. Textures and noise share one
 * generator, so the order of calls decides what each of them looks like.
 */
#include "support/SyntheticScene.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zorvek {
namespace test {

namespace {
constexpr int kBackgroundBlock = 16;
constexpr int kSquareBlock = 4;

// Homography from the texture's edge coordinates to image edge coordinates, turned into OpenCV's
// pixel-centre coordinates on both sides: Hc = T(-0.5) * He * T(+0.5).
cv::Mat centreHomography(int n, const SyntheticScene::Corners& c) {
  // The source corners run in the same order as Corners. For a square at x = 10, texel centre 0
  // becomes edge coordinate 0.5, maps to 10.5 and returns to pixel centre 10, so integer positions
  // give whole-pixel shifts.
  const cv::Point2f src[4] = {{0.f, 0.f}, {float(n), 0.f}, {float(n), float(n)}, {0.f, float(n)}};
  cv::Point2f dst[4];
  for (int k = 0; k < 4; ++k) dst[k] = cv::Point2f(float(c[k].x), float(c[k].y));
  const cv::Mat He = cv::getPerspectiveTransform(src, dst, cv::DECOMP_LU);
  const cv::Mat toEdge = (cv::Mat_<double>(3, 3) << 1, 0, 0.5, 0, 1, 0.5, 0, 0, 1);
  const cv::Mat toCentre = (cv::Mat_<double>(3, 3) << 1, 0, -0.5, 0, 1, -0.5, 0, 0, 1);
  return toCentre * He * toEdge;
}
}  // namespace

// Seed 0 gives the same scene as seed 1.
SyntheticScene::SyntheticScene(int width, int height, unsigned seed)
    : mWidth(width), mHeight(height), mRng(seed == 0 ? 1 : seed) {
  if (width <= 0 || height <= 0) throw std::invalid_argument("SyntheticScene: image size must be positive");
  mBackground = randomBlocks(width, height, kBackgroundBlock, 20, 140);
}

cv::Mat SyntheticScene::randomBlocks(int w, int h, int block, int lo, int hi) {
  // Rounds up so the blocks cover the whole area: width 40 with block 16 needs 3 cells, 48 pixels,
  // which are cropped to 40 at the end.
  const int bw = (w + block - 1) / block;
  const int bh = (h + block - 1) / block;
  cv::Mat cells(bh, bw, CV_8UC3);
  // The upper bound is exclusive for uniform integer fills, so 150 to 256 draws values from 150 to
  // 255.
  mRng.fill(cells, cv::RNG::UNIFORM, cv::Scalar::all(lo), cv::Scalar::all(hi));
  cv::Mat big;
  cv::resize(cells, big, cv::Size(bw * block, bh * block), 0, 0, cv::INTER_NEAREST);
  // The clone gives the result its own buffer of exactly w x h instead of a view into the larger
  // image.
  return big(cv::Rect(0, 0, w, h)).clone();
}

size_t SyntheticScene::addSquare(double side, double x, double y) {
  // The negated test also rejects NaN.
  if (!(side >= 1.0)) throw std::invalid_argument("SyntheticScene::addSquare: side must be at least 1 pixel");
  // The side is rounded to whole pixels, so 10.4 becomes 10, and placement later uses the
  // texture's size, not the value passed in.
  const int n = static_cast<int>(std::lround(side));
  Square s;
  s.texture = randomBlocks(n, n, kSquareBlock, 150, 256);
  mSquares.push_back(s);
  const size_t i = mSquares.size() - 1;
  setPosition(i, x, y);
  return i;
}

void SyntheticScene::setPosition(size_t i, double x, double y) {
  Square& s = mSquares.at(i);
  // Taking the side from the texture undoes any perspective set by setCorners: the square returns
  // to its own size.
  const double side = s.texture.cols;
  s.corners = {cv::Point2d(x, y), cv::Point2d(x + side, y), cv::Point2d(x + side, y + side),
               cv::Point2d(x, y + side)};
}

void SyntheticScene::setCorners(size_t i, const Corners& corners) { mSquares.at(i).corners = corners; }

// Takes the extremes over all four corners, since after setCorners any of them may be the
// outermost.
cv::Rect2d SyntheticScene::box(size_t i) const {
  const Corners& c = mSquares.at(i).corners;
  double x0 = c[0].x, x1 = c[0].x, y0 = c[0].y, y1 = c[0].y;
  for (const cv::Point2d& p : c) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  return cv::Rect2d(x0, y0, x1 - x0, y1 - y0);
}

void SyntheticScene::setUniformBackground(const cv::Scalar& bgr) { mBackground.setTo(bgr); }

void SyntheticScene::setUniformSquare(size_t i, const cv::Scalar& bgr) { mSquares.at(i).texture.setTo(bgr); }

cv::Mat SyntheticScene::render(double noiseSigma, int channels) {
  if (channels != 1 && channels != 3) throw std::invalid_argument("SyntheticScene::render: channels must be 1 or 3");
  cv::Mat frame;
  // Blending in float keeps fractional coverage and lets noise go below 0 or above 255 until the
  // final conversion.
  mBackground.convertTo(frame, CV_32FC3);
  const cv::Size size(mWidth, mHeight);
  for (const Square& s : mSquares) {
    const cv::Mat H = centreHomography(s.texture.cols, s.corners);
    // Zero border: the warped texture comes premultiplied by the warped coverage.
    cv::Mat tex, alpha;
    cv::Mat texF;
    s.texture.convertTo(texF, CV_32FC3);
    cv::warpPerspective(texF, tex, H, size, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    // Warping a texture of ones yields the fraction of each pixel that the square covers, with
    // soft values along slanted or fractional edges.
    cv::warpPerspective(cv::Mat(s.texture.size(), CV_32FC1, cv::Scalar(1.0)), alpha, H, size, cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat alpha3;
    cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, alpha3);
    // With coverage 0.25, texture 200 and background 100, tex is already 50, so the pixel becomes
    // 75 + 50 = 125. Scalar::all is needed to apply the 1 to all three channels.
    frame = frame.mul(cv::Scalar::all(1.0) - alpha3) + tex;
  }
  // Drawing noise advances the generator, so repeated noisy renders differ and a square added
  // afterwards gets another texture. A render without noise leaves the generator untouched.
  if (noiseSigma > 0.0) {
    cv::Mat noise(size, CV_32FC3);
    mRng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0.0), cv::Scalar::all(noiseSigma));
    frame += noise;
  }
  cv::Mat out;
  frame.convertTo(out, CV_8UC3);  // rounds and saturates
  if (channels == 1) {
    cv::Mat grey;
    cv::cvtColor(out, grey, cv::COLOR_BGR2GRAY);
    return grey;
  }
  return out;
}

SyntheticScene::Corners SyntheticScene::projectCorners(const cv::Mat& K, const cv::Mat& camFromSquare, double side) {
  if (K.rows != 3 || K.cols != 3 || camFromSquare.rows != 4 || camFromSquare.cols != 4)
    throw std::invalid_argument("SyntheticScene::projectCorners: K must be 3x3 and camFromSquare 4x4");
  cv::Mat T;
  camFromSquare.convertTo(T, CV_64F);
  cv::Mat rvec;
  // projectPoints takes the rotation as a vector, so the upper-left 3x3 block is converted; the
  // bottom row of the transform is not used.
  cv::Rodrigues(T(cv::Rect(0, 0, 3, 3)), rvec);
  const cv::Mat tvec = T(cv::Rect(3, 0, 1, 3)).clone();
  const double h = side / 2.0;
  const std::vector<cv::Point3d> obj = {{-h, -h, 0}, {h, -h, 0}, {h, h, 0}, {-h, h, 0}};
  std::vector<cv::Point2d> img;
  cv::Mat Kd;
  K.convertTo(Kd, CV_64F);
  cv::projectPoints(obj, rvec, tvec, Kd, cv::noArray(), img);
  Corners c;
  // The points keep the order of Corners, so the result can go straight to setCorners. A
  // projection at 320 in OpenCV's convention becomes 320.5 here.
  for (int k = 0; k < 4; ++k) c[k] = cv::Point2d(img[k].x + 0.5, img[k].y + 0.5);
  return c;
}

}  // namespace test
}  // namespace zorvek
