#include "SquareScene.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>
#include <vector>

namespace examples {

namespace {

// Cell sizes of the textures, pixels: fine enough that a shift of a few pixels changes most
// pixels by more than the motion threshold, coarse enough to survive the noise.
constexpr int kBackgroundCell = 6;
constexpr int kSquareCell = 4;
// Gap between a square at the end of its path and the image border, pixels.
constexpr double kMargin = 6.0;

// Random cells of the given size, each channel uniform in [lo[c], hi[c]).
cv::Mat cellTexture(cv::RNG& rng, int width, int height, int cell, const cv::Scalar& lo, const cv::Scalar& hi) {
  cv::Mat cells((height + cell - 1) / cell, (width + cell - 1) / cell, CV_8UC3);
  rng.fill(cells, cv::RNG::UNIFORM, lo, hi);
  cv::Mat full;
  cv::resize(cells, full, cv::Size(cells.cols * cell, cells.rows * cell), 0, 0, cv::INTER_NEAREST);
  return full(cv::Rect(0, 0, width, height)).clone();
}

}  // namespace

SquareScene::SquareScene(const Config& config) : mConfig(config) {
  if (config.width <= 0 || config.height <= 0 || !(config.side > 0.0) || !(config.speed > 0.0) ||
      !(config.noise >= 0.0))
    throw std::invalid_argument("SquareScene: size, side and speed must be positive and noise not negative");
  if (config.side + 2.0 * kMargin >= 0.5 * config.width || config.side + 2.0 * kMargin >= 0.5 * config.height)
    throw std::invalid_argument("SquareScene: the squares need an image of at least twice their side (plus " +
                                std::to_string(int(4 * kMargin)) + " pixels) each way");

  cv::RNG rng(config.seed);
  // Grey-green background cells: the same random value in every channel, slightly tinted.
  cv::Mat grey = cellTexture(rng, config.width, config.height, kBackgroundCell, cv::Scalar::all(40),
                             cv::Scalar::all(200));
  cv::Mat channels[3];
  cv::split(grey, channels);
  cv::merge(std::vector<cv::Mat>{channels[0] * 0.85, channels[0], channels[0] * 0.8}, mBackground);
  cv::GaussianBlur(mBackground, mBackground, cv::Size(0, 0), 0.8);

  const int side = static_cast<int>(std::lround(config.side));
  // Square 0 reddish, square 1 bluish (BGR), both with a dark rim.
  mTextures[0] = cellTexture(rng, side, side, kSquareCell, cv::Scalar(0, 0, 140), cv::Scalar(110, 140, 256));
  mTextures[1] = cellTexture(rng, side, side, kSquareCell, cv::Scalar(140, 60, 0), cv::Scalar(256, 200, 90));
  for (cv::Mat& t : mTextures) cv::rectangle(t, cv::Rect(0, 0, side, side), cv::Scalar(20, 20, 20), 2);
}

cv::Point2d SquareScene::centre(int k, int frame) const {
  const double w = mConfig.width, h = mConfig.height;
  const double xMin = 0.5 * mConfig.side + kMargin;
  const double travel = w - 2.0 * xMin;
  const double amplitude = 0.5 * h - 0.5 * mConfig.side - kMargin;

  // Back and forth along x (a triangle wave), starting a quarter of the way along; y follows a
  // half cosine, so square 0 runs from the lower left to the upper right.
  const double s = std::fmod(0.25 * travel + mConfig.speed * frame, 2.0 * travel);
  const double along = s < travel ? s : 2.0 * travel - s;
  const cv::Point2d p(xMin + along, 0.5 * h + amplitude * std::cos(M_PI * along / travel));
  return k == 0 ? p : cv::Point2d(w - p.x, h - p.y);
}

void SquareScene::render(int frame, cv::Mat& out) const {
  mBackground.copyTo(out);
  for (int k = 0; k < kSquares; ++k) {
    // Texture pixel (i, j) has its centre at (u - side/2 + i + 0.5, ...); OpenCV puts pixel
    // centres at integer coordinates, hence the shift by 0.5.
    const cv::Point2d c = centre(k, frame);
    const double half = 0.5 * mTextures[k].cols;
    const cv::Matx23d shift(1, 0, c.x - half, 0, 1, c.y - half);
    cv::warpAffine(mTextures[k], out, shift, out.size(), cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
  }
  if (mConfig.noise > 0.0) {
    cv::RNG rng(mConfig.seed * 1000003u + static_cast<uint64_t>(frame) + 1u);
    cv::Mat noise(out.size(), CV_16SC3);
    rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(mConfig.noise));
    cv::Mat sum;
    out.convertTo(sum, CV_16SC3);
    sum += noise;
    sum.convertTo(out, CV_8UC3);  // saturates to 0 .. 255
  }
}

}  // namespace examples
