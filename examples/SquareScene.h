#ifndef ZORVEK_EXAMPLES_SQUARESCENE_H
#define ZORVEK_EXAMPLES_SQUARESCENE_H

#include <opencv2/core.hpp>

#include <cstdint>

namespace examples {

// Synthetic camera sequence: two textured squares moving over a textured background and
// crossing each other, drawn with OpenCV from known centres, with Gaussian noise on every
// frame. Square 0 travels from the lower left to the upper right and back, square 1 is its
// mirror image through the image centre, so the two cross (square 1 drawn over square 0) at
// the centre each time they pass it. Textures and noise come from the seed: the same
// configuration always renders the same frames.
//
// Pixel coordinates: pixel (i, j) covers [i, i + 1) x [j, j + 1), so a square of side s centred
// at (u, v) covers [u - s/2, u + s/2) x [v - s/2, v + s/2).
class SquareScene {
public:
  struct Config {
    int width = 320;       // pixels
    int height = 240;      // pixels
    double side = 48.0;    // side of a square, pixels
    double speed = 2.5;    // horizontal travel per frame, pixels
    double noise = 6.0;    // standard deviation of the pixel noise, grey levels
    uint64_t seed = 1;
  };

  // Throws std::invalid_argument when the squares do not fit the image or a value is not
  // positive (noise may be 0).
  explicit SquareScene(const Config& config);

  static constexpr int kSquares = 2;

  // Centre of square k (0 or 1) in frame `frame` (0, 1, ...), in pixels.
  cv::Point2d centre(int k, int frame) const;
  // Frame `frame` as an 8-bit BGR image of the configured size.
  void render(int frame, cv::Mat& out) const;

  const Config& config() const { return mConfig; }

private:
  Config mConfig;
  cv::Mat mBackground;
  cv::Mat mTextures[kSquares];
};

}  // namespace examples

#endif
