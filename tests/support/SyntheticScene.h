#ifndef ZORVEK_TESTS_SUPPORT_SYNTHETICSCENE_H
#define ZORVEK_TESTS_SUPPORT_SYNTHETICSCENE_H

#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace zorvek {
namespace test {

// Textured squares over a textured background, drawn with OpenCV alone (no library code), for
// tests whose truth is the known placement of every square.
//
// Coordinates are continuous image coordinates in which pixel (i, j) covers [i, i+1) x [j, j+1):
// a square whose corners lie on integer coordinates covers whole pixels exactly, its texture copied
// without interpolation. Pixel centres are at (i + 0.5, j + 0.5).
//
// Textures are blocks of random colour (seeded): the background has blocks of 16 pixels, every square
// its own blocks of 4 pixels in brighter and more saturated colours, so a moving square changes
// nearly every pixel it covers or uncovers. Squares are drawn in the order they were added.
// Every random draw (textures, noise) comes from the scene's generator: the same seed gives the
// same frames.
class SyntheticScene {
public:
  using Corners = std::array<cv::Point2d, 4>;  // top-left, top-right, bottom-right, bottom-left

  SyntheticScene(int width, int height, unsigned seed = 1);

  int width() const { return mWidth; }
  int height() const { return mHeight; }

  // Adds a square of the given side (pixels) with its top-left corner at (x, y); returns its index.
  size_t addSquare(double side, double x, double y);
  // Moves square i (top-left corner at (x, y), axis-aligned, its own side).
  void setPosition(size_t i, double x, double y);
  // Places square i by the image positions of its four corners (perspective drawing), for
  // planar targets seen under a 3-D pose; see projectCorners.
  void setCorners(size_t i, const Corners& corners);
  const Corners& corners(size_t i) const { return mSquares.at(i).corners; }
  // Axis-aligned box (x, y, width, height) of square i's corners.
  cv::Rect2d box(size_t i) const;
  size_t squareCount() const { return mSquares.size(); }

  // Replaces the background by one uniform colour, or square i's texture by one colour: frame
  // differences then follow the squares' outlines exactly.
  void setUniformBackground(const cv::Scalar& bgr);
  void setUniformSquare(size_t i, const cv::Scalar& bgr);

  // The frame: CV_8UC3 (channels 3) or CV_8UC1 (channels 1, the grey conversion of the colour
  // frame). noiseSigma > 0 adds Gaussian noise of that standard deviation (grey levels, per channel).
  cv::Mat render(double noiseSigma = 0.0, int channels = 3);

  // Image positions of the corners (-s/2, -s/2, 0), (s/2, -s/2, 0), (s/2, s/2, 0), (-s/2, s/2, 0)
  // of a square of side s in its own frame, seen by a pinhole camera with the 3x3 intrinsics K
  // (CV_64F) under the 4x4 camera-from-square transform (CV_64F); through cv::projectPoints, in
  // OpenCV's pixel-centre convention shifted by 0.5 to this class's coordinates.
  static Corners projectCorners(const cv::Mat& K, const cv::Mat& camFromSquare, double side);

private:
  struct Square {
    cv::Mat texture;  // CV_8UC3, side x side pixels
    Corners corners;
  };
  cv::Mat randomBlocks(int w, int h, int block, int lo, int hi);

  int mWidth;
  int mHeight;
  cv::RNG mRng;
  cv::Mat mBackground;  // CV_8UC3
  std::vector<Square> mSquares;
};

}  // namespace test
}  // namespace zorvek

#endif
