/*
 * Renders the frames of a box sequence with OpenCV and gives the poses that belong to them. The
 * constructor checks the options and draws all textures from one seeded generator; the const
 * methods afterwards only read these. For a frame, each box's true pose is chained with the camera
 * placement, and its visible faces are warped onto a supersampled canvas and blended over the
 * background. Occluder, gain and noise follow in that order, and only the last step converts the
 * floating-point image to bytes.
 */
#include "support/BoxSequence.h"

#include "zorvek/input/ImageSensor.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zorvek {
namespace test {

namespace {

const double kTwoPi = 6.283185307179586;
const int kBackgroundBlock = 16;  // pixels
// One texel per millimetre: a face 0.2 m wide gets 200 texels.
const int kTexelsPerMetre = 1000;
const int kCoverageCells = 4;  // coverage cells per texel and axis

// The vector's direction is the axis and its length the angle in radians; a zero vector gives the
// identity.
cv::Matx33d rodrigues(const cv::Vec3d& r) {
  cv::Matx33d R;
  cv::Rodrigues(r, R);
  return R;
}

cv::Matx44d rigid(const cv::Matx33d& R, const cv::Vec3d& t) {
  return cv::Matx44d(R(0, 0), R(0, 1), R(0, 2), t[0], R(1, 0), R(1, 1), R(1, 2), t[1], R(2, 0), R(2, 1), R(2, 2),
                     t[2], 0, 0, 0, 1);
}

cv::Matx44d toMatx(const math::Transform& T) {
  cv::Matx44d m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = T(r, c);
  return m;
}

math::Transform toTransform(const cv::Matx44d& m) {
  math::Transform T;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) T(r, c) = m(r, c);
  return T;
}

// Takes p as a point with fourth coordinate 1 and ignores the last row, so T must be rigid or
// affine.
cv::Vec3d apply(const cv::Matx44d& T, const cv::Vec3d& p) {
  return cv::Vec3d(T(0, 0) * p[0] + T(0, 1) * p[1] + T(0, 2) * p[2] + T(0, 3),
                   T(1, 0) * p[0] + T(1, 1) * p[1] + T(1, 2) * p[2] + T(1, 3),
                   T(2, 0) * p[0] + T(2, 1) * p[1] + T(2, 2) * p[2] + T(2, 3));
}

}  // namespace

BoxSequence::BoxSequence() : BoxSequence(Options()) {}

BoxSequence::BoxSequence(const Options& options) : mOpt(options) {
  // The negated comparisons also refuse NaN, which a plain "<= 0" would let through.
  if (mOpt.width < 16 || mOpt.height < 16 || !(mOpt.focal > 0) || mOpt.objects < 1 || mOpt.supersample < 1 ||
      mOpt.cameraDegrees.empty() || !(mOpt.blockSize > 0) || !(mOpt.bandWidth >= 0) || mOpt.frames < 1) {
    throw std::invalid_argument("BoxSequence: bad options");
  }
  buildTextures();
}

BoxSequence::~BoxSequence() = default;

cv::Mat BoxSequence::texture(double w, double h, cv::RNG& rng) const {
  // At least one texel per side, so that a very thin face still has a texture to warp.
  const int tw = std::max(1, cvRound(w * kTexelsPerMetre)), th = std::max(1, cvRound(h * kTexelsPerMetre));
  const int block = std::max(1, cvRound(mOpt.blockSize * kTexelsPerMetre));
  cv::Mat t(th, tw, CV_8UC3);
  for (int y = 0; y < th; y += block)
    for (int x = 0; x < tw; x += block) {
      const cv::Scalar colour(rng.uniform(60, 256), rng.uniform(60, 256), rng.uniform(60, 256));
      // Blocks at the right and bottom are cut to fit: with 200 texels and blocks of 12, the last
      // one starts at 192 and is 8 wide.
      t(cv::Rect(x, y, std::min(block, tw - x), std::min(block, th - y))).setTo(colour);
    }
  const int band = cvRound(mOpt.bandWidth * kTexelsPerMetre);
  if (band > 0) {
    // These three extra draws shift the generator, so later faces get other blocks than they would
    // without a band.
    const cv::Scalar plain(rng.uniform(150, 240), rng.uniform(150, 240), rng.uniform(150, 240));
    // The clone is needed because setTo below overwrites t, of which this is only a view. A band
    // of 10 on 200 x 120 texels keeps 180 x 100 at (10, 10); a band of half the face or more keeps
    // nothing and the face turns plain.
    cv::Mat inner = t(cv::Rect(std::min(band, tw / 2), std::min(band, th / 2), std::max(0, tw - 2 * band),
                               std::max(0, th - 2 * band)))
                        .clone();
    t.setTo(plain);
    if (!inner.empty()) inner.copyTo(t(cv::Rect(std::min(band, tw / 2), std::min(band, th / 2), inner.cols, inner.rows)));
  }
  return t;
}

// Background, occluder and faces draw from one generator in this order, so changing the order or
// number of draws changes the textures that follow for the same seed.
void BoxSequence::buildTextures() {
  cv::RNG rng(mOpt.seed);
  // Floating point, so that blending, gain and noise do not round until the frame is finished.
  mBackground.create(mOpt.height, mOpt.width, CV_32FC3);
  for (int y = 0; y < mOpt.height; y += kBackgroundBlock)
    for (int x = 0; x < mOpt.width; x += kBackgroundBlock) {
      const cv::Scalar colour(rng.uniform(10, 130), rng.uniform(10, 130), rng.uniform(10, 130));
      mBackground(cv::Rect(x, y, std::min(kBackgroundBlock, mOpt.width - x), std::min(kBackgroundBlock, mOpt.height - y)))
          .setTo(colour);
    }
  if (mOpt.occluderWidth > 0) {
    mOccluder.create(mOpt.height, mOpt.occluderWidth, CV_32FC3);
    for (int y = 0; y < mOpt.height; y += 8)
      for (int x = 0; x < mOpt.occluderWidth; x += 8) {
        const double g = rng.uniform(40, 220);
        mOccluder(cv::Rect(x, y, std::min(8, mOpt.occluderWidth - x), std::min(8, mOpt.height - y)))
            .setTo(cv::Scalar(g, g * 0.9, g * 0.8));
      }
  }
  const double hx = mOpt.sizeX / 2, hy = mOpt.sizeY / 2, hz = mOpt.sizeZ / 2;
  const cv::Vec3d X(1, 0, 0), Y(0, 1, 0), Z(0, 0, 1);
  // ShapeFactory::box's face order: +x, -x, +y, -y, +z, -z; image up +z on the sides, +y on
  // top and bottom. Right = up x normal, as seen from outside.
  struct FaceFrame {
    cv::Vec3d normal, up;
    double half;  // distance of the face from the origin
  } faceFrames[6] = {{X, Z, hx}, {-X, Z, hx}, {Y, Z, hy}, {-Y, Z, hy}, {Z, Y, hz}, {-Z, Y, hz}};
  const cv::Vec3d halves(hx, hy, hz);
  mBoxes.assign(static_cast<size_t>(mOpt.objects), std::vector<Face>());
  // All boxes have the same size, but the generator runs on, so each gets its own textures.
  for (auto& faces : mBoxes) {
    for (const FaceFrame& s : faceFrames) {
      Face f;
      f.normal = s.normal;
      f.up = s.up;
      // For the +x face this is z cross x = +y, for the -x face -y.
      f.right = s.up.cross(s.normal);
      f.centre = s.normal * s.half;
      // The dot product picks the half size along the face's axis, and fabs drops the sign of axes
      // such as -y. With the default sizes the +x face gets 0.075 by 0.06, a texture of 150 x 120
      // texels.
      f.halfRight = std::fabs(f.right.dot(halves));
      f.halfUp = std::fabs(f.up.dot(halves));
      f.texture = texture(2 * f.halfRight, 2 * f.halfUp, rng);
      f.ones = cv::Mat(f.texture.rows * kCoverageCells, f.texture.cols * kCoverageCells, CV_32FC1, cv::Scalar(1.0));
      faces.push_back(f);
    }
  }
}

math::Vector BoxSequence::truth(int k, size_t box) const {
  if (box >= static_cast<size_t>(mOpt.objects)) throw std::out_of_range("BoxSequence::truth: no such box");
  const double s = k * mOpt.speed;
  // Shifts each box by 1.7 radians along the waves, so that the boxes do not move in step.
  const double phase = 1.7 * static_cast<double>(box);
  // Centres the row on x = 0: two boxes 0.26 apart stand at -0.13 and +0.13, a single one at 0.
  const double offset = (static_cast<double>(box) - (mOpt.objects - 1) / 2.0) * mOpt.objectSpacing;
  // Periods count path units, not frames: at speed 2 a period of 170 takes 85 frames.
  auto wave = [&](double amplitude, double period, double shift) {
    return amplitude * std::sin(kTwoPi * s / period + shift + phase);
  };
  // Smooth periodic path: about 1 mm and half a degree per frame at speed 1.
  const cv::Vec3d t(offset + wave(0.03, 170, 0.0), wave(0.02, 130, 1.0), mOpt.pivotDepth + wave(0.05, 210, 2.0));
  // A rotation vector in radians; the largest amplitude, 0.22, is about 12.6 degrees.
  const cv::Vec3d a(wave(0.18, 190, 0.0), wave(0.22, 150, 0.5), wave(0.12, 230, 1.5));
  // Base attitude showing three faces to a camera at angle 0.
  const cv::Matx33d R = rodrigues(a) * rodrigues(cv::Vec3d(0.45, -0.55, 0.1));
  // Rotation vectors do not add up to the combined rotation, so the matrices are multiplied and
  // the product is turned back into a vector.
  cv::Vec3d r;
  cv::Rodrigues(R, r);
  return math::Vector(std::vector<double>{t[0], t[1], t[2], r[0], r[1], r[2]});
}

// Built from truth's vector, so both forms describe the same pose.
math::Transform BoxSequence::worldFromObj(int k, size_t box) const {
  const math::Vector d = truth(k, box);
  return toTransform(rigid(rodrigues(cv::Vec3d(d[3], d[4], d[5])), cv::Vec3d(d[0], d[1], d[2])));
}

// The centre is (w - 1) / 2 because pixel centres lie on integers: columns 0 to 639 have their
// middle at 319.5.
cv::Matx33d BoxSequence::K() const {
  return cv::Matx33d(mOpt.focal, 0, (mOpt.width - 1) / 2.0, 0, mOpt.focal, (mOpt.height - 1) / 2.0, 0, 0, 1);
}

math::Transform BoxSequence::camFromWorld(size_t cam) const {
  const double angle = mOpt.cameraDegrees.at(cam) * kTwoPi / 360.0;
  // worldFromCam = T(p) Ry(angle) T(-p): the angle-0 camera turned about the pivot p.
  const cv::Vec3d p(0, 0, mOpt.pivotDepth);
  const cv::Matx33d R = rodrigues(cv::Vec3d(0, angle, 0));
  // Turning x about p gives R (x - p) + p, hence the translation p - R p. At 90 degrees and pivot
  // depth 0.6 the camera stands at (-0.6, 0, 0.6) and looks along +x, with the pivot still 0.6 in
  // front of it.
  const cv::Matx44d worldFromCam = rigid(R, p - R * p);
  return toTransform(worldFromCam.inv());
}

// Uses the same K and placement as the drawing, so the sensor's projection matches the frames.
std::unique_ptr<input::ImageSensor> BoxSequence::makeSensor(size_t cam) const {
  const cv::Matx33d k = K();
  return std::unique_ptr<input::ImageSensor>(
      new input::ImageSensor(mOpt.width, mOpt.height, k(0, 0), k(1, 1), k(0, 2), k(1, 2), camFromWorld(cam)));
}

// Read from the right: object to world, then world to camera.
cv::Matx44d BoxSequence::camFromObj(int k, size_t box, size_t cam) const {
  return toMatx(camFromWorld(cam)) * toMatx(worldFromObj(k, box));
}

// Works in three steps: project the faces turned to the camera, add them up as colour and coverage
// on a canvas of supersample cells per pixel, then average that down and blend it over the image.
void BoxSequence::drawBox(cv::Mat& image, const std::vector<Face>& faces, const cv::Matx44d& camFromObj) const {
  const cv::Matx33d k = K();
  // Divides by the depth, so a corner's depth has to be checked before it is projected.
  auto project = [&](const cv::Vec3d& pObj) {
    const cv::Vec3d c = apply(camFromObj, pObj);
    return cv::Point2d(k(0, 0) * c[0] / c[2] + k(0, 2), k(1, 1) * c[1] / c[2] + k(1, 2));
  };
  // Corners of every face turned to the camera, in texture order (top-left, top-right,
  // bottom-right, bottom-left); a box behind the camera is not drawn.
  std::vector<std::pair<const Face*, std::vector<cv::Point2d>>> visible;
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  for (const Face& f : faces) {
    const cv::Vec3d centreInCam = apply(camFromObj, f.centre);
    // The difference of two transformed points loses the translation and leaves the rotated
    // normal.
    const cv::Vec3d normalInCam = apply(camFromObj, f.centre + f.normal) - centreInCam;
    // The centre doubles as the line of sight from the camera. A face at (0, 0, 0.5) with normal
    // (0, 0, -1) gives -0.5 and is drawn; zero is edge-on, positive is turned away.
    if (centreInCam.dot(normalInCam) >= 0) continue;
    const cv::Vec3d corners[4] = {f.centre - f.right * f.halfRight + f.up * f.halfUp,
                                  f.centre + f.right * f.halfRight + f.up * f.halfUp,
                                  f.centre + f.right * f.halfRight - f.up * f.halfUp,
                                  f.centre - f.right * f.halfRight - f.up * f.halfUp};
    std::vector<cv::Point2d> uv;
    for (const cv::Vec3d& c : corners) {
      // One corner this close drops the whole box, not just the face; nothing has been written to
      // the image yet.
      if (apply(camFromObj, c)[2] <= 1e-3) return;
      uv.push_back(project(c));
      minX = std::min(minX, uv.back().x);
      minY = std::min(minY, uv.back().y);
      maxX = std::max(maxX, uv.back().x);
      maxY = std::max(maxY, uv.back().y);
    }
    visible.emplace_back(&f, uv);
  }
  if (visible.empty()) return;
  // The region the box covers, a pixel wider on each side, clipped to the image.
  const double limit = 4.0 * (image.cols + image.rows);  // far outside: clipped anyway
  // A corner at small depth can project too far out for the int conversion below, so it is limited
  // first, to 4480 for a 640 x 480 image.
  minX = std::max(minX, -limit), minY = std::max(minY, -limit);
  maxX = std::min(maxX, limit), maxY = std::min(maxY, limit);
  // The right and bottom ends are exclusive: x from 10.4 to 20.2 gives columns 8 to 23.
  const cv::Rect roi = cv::Rect(cv::Point(cvFloor(minX) - 2, cvFloor(minY) - 2), cv::Point(cvCeil(maxX) + 3, cvCeil(maxY) + 3)) &
                       cv::Rect(0, 0, image.cols, image.rows);
  if (roi.area() == 0) return;
  const int ss = mOpt.supersample;
  const cv::Size big(roi.width * ss, roi.height * ss);
  cv::Mat colour = cv::Mat::zeros(big, CV_32FC3), cover = cv::Mat::zeros(big, CV_32FC1);
  for (const auto& v : visible) {
    // Image pixel centres (integers) to supersampled pixel centres.
    std::vector<cv::Point2f> dst;
    for (const cv::Point2d& p : v.second) {
      // With supersample 3, the centre of the region's first pixel lands on 1, the middle of cells
      // 0 to 2.
      const cv::Point2d q((p.x - roi.x + 0.5) * ss - 0.5, (p.y - roi.y + 0.5) * ss - 0.5);
      dst.emplace_back(static_cast<float>(q.x), static_cast<float>(q.y));
    }
    // Only the face's own bounding box of the canvas is warped.
    const cv::Rect faceBox = (cv::boundingRect(dst) + cv::Size(2, 2)) & cv::Rect(cv::Point(0, 0), big);
    if (faceBox.area() == 0) continue;
    // The warps below write to a canvas that starts at faceBox, so the corners move into its
    // coordinates first.
    for (cv::Point2f& q : dst) q -= cv::Point2f(static_cast<float>(faceBox.x), static_cast<float>(faceBox.y));
    const cv::Mat& tex = v.first->texture;
    // The texture's outer edges, half a texel beyond the outer texel centres, in the same order as
    // the projected corners.
    const std::vector<cv::Point2f> src = {{-0.5f, -0.5f},
                                          {tex.cols - 0.5f, -0.5f},
                                          {tex.cols - 0.5f, tex.rows - 0.5f},
                                          {-0.5f, tex.rows - 0.5f}};
    const cv::Mat H = cv::getPerspectiveTransform(src, dst);
    // Coverage: a finer grid of ones warped bilinearly over zeros, 0.5 exactly on the face's
    // outline (cell edges -0.5 and size - 0.5 map to the corners), so the outline is neither grown
    // nor shrunk and its ramp is a quarter texel wide; faces meeting at an edge add up to full
    // coverage there.
    const cv::Mat& ones = v.first->ones;
    const std::vector<cv::Point2f> onesSrc = {{-0.5f, -0.5f},
                                              {ones.cols - 0.5f, -0.5f},
                                              {ones.cols - 0.5f, ones.rows - 0.5f},
                                              {-0.5f, ones.rows - 0.5f}};
    cv::Mat warped, warpedF, coverage;
    // Repeating the edge texels keeps the border colour from darkening; coverage alone decides
    // where the face ends.
    cv::warpPerspective(tex, warped, H, faceBox.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::warpPerspective(ones, coverage, cv::getPerspectiveTransform(onesSrc, dst), faceBox.size(), cv::INTER_LINEAR,
                        cv::BORDER_CONSTANT, cv::Scalar(0.0));
    warped.convertTo(warpedF, CV_32FC3);
    cv::Mat coverage3;
    cv::merge(std::vector<cv::Mat>{coverage, coverage, coverage}, coverage3);
    // Adding works because the visible faces of a convex box meet only at their edges, where each
    // brings about half its colour and half its coverage.
    colour(faceBox) += warpedF.mul(coverage3);
    cover(faceBox) += coverage;
  }
  // Overlapping ramps can sum to slightly more than 1, which would make the background's share
  // below negative.
  cv::min(cover, 1.0, cover);
  // Area-average to the image: colour is premultiplied by coverage.
  cv::Mat small, alpha;
  cv::resize(colour, small, roi.size(), 0, 0, cv::INTER_AREA);
  cv::resize(cover, alpha, roi.size(), 0, 0, cv::INTER_AREA);
  // A view, not a copy: writing to it changes the image.
  cv::Mat target = image(roi);
  for (int y = 0; y < roi.height; ++y) {
    cv::Vec3f* out = target.ptr<cv::Vec3f>(y);
    const cv::Vec3f* in = small.ptr<cv::Vec3f>(y);
    const float* a = alpha.ptr<float>(y);
    // The new colour already carries its coverage and is not scaled again: background 100 and a
    // face of 200 at coverage 0.25 give 75 + 50 = 125.
    for (int x = 0; x < roi.width; ++x) out[x] = out[x] * (1.0f - a[x]) + in[x];
  }
}

void BoxSequence::drawOccluder(cv::Mat& image, int k) const {
  if (mOpt.occluderWidth <= 0) return;
  // Left edge from just outside the left border to just outside the right one over `frames`.
  const double travel = mOpt.width + mOpt.occluderWidth;
  // With width 640, a bar of 60 and 100 frames, it runs from -60 at k = 0 to 640 at k = 99. The
  // max avoids a division by zero for a single frame.
  const int left = cvRound(-mOpt.occluderWidth + travel * k / std::max(1, mOpt.frames - 1));
  const cv::Rect bar = cv::Rect(left, 0, mOpt.occluderWidth, mOpt.height) & cv::Rect(0, 0, image.cols, image.rows);
  if (bar.area() == 0) return;
  // The source starts where the visible part does, so the pattern travels with the bar: at left =
  // -20 it begins at texture column 20.
  mOccluder(cv::Rect(bar.x - left, 0, bar.width, bar.height)).copyTo(image(bar));
}

cv::Mat BoxSequence::frame(int k, size_t cam) const {
  // There is no upper limit on k: the path goes on past `frames`, with the occluder gone from the
  // image.
  if (k < 0 || cam >= cameraCount()) throw std::out_of_range("BoxSequence::frame: no such frame or camera");
  cv::Mat image = mBackground.clone();
  // Painter's order: the farthest box first.
  std::vector<std::pair<double, size_t>> order;
  // Sorts by the negated depth of the box's origin: depths 0.5 and 0.7 become -0.5 and -0.7, so
  // the box at 0.7 is drawn first. Equal depths fall back to the box index.
  for (size_t b = 0; b < mBoxes.size(); ++b) order.emplace_back(-camFromObj(k, b, cam)(2, 3), b);
  std::sort(order.begin(), order.end());
  for (const auto& o : order) drawBox(image, mBoxes[o.second], camFromObj(k, o.second, cam));
  drawOccluder(image, k);
  // One swing takes 60 frames: amplitude 0.3 gives gain 1.3 at k = 15 and 0.7 at k = 45.
  if (mOpt.brightness != 0.0) image *= 1.0 + mOpt.brightness * std::sin(kTwoPi * k / 60.0);
  if (mOpt.noiseSigma > 0) {
    // A generator of its own for this frame and camera makes the noise independent of the order of
    // calls; the unsigned products may wrap.
    cv::RNG rng(mOpt.seed * 2654435761u + static_cast<unsigned>(k) * 40503u + static_cast<unsigned>(cam) * 977u + 1u);
    cv::Mat noise(image.size(), CV_32FC3);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, mOpt.noiseSigma);
    // Added after the gain, so its strength stays noiseSigma however bright the frame is.
    image += noise;
  }
  cv::Mat out;
  // Rounds and clamps to 0 to 255, so noise or gain beyond the range saturates and does not wrap.
  image.convertTo(out, CV_8UC3);
  return out;
}

std::vector<cv::Mat> BoxSequence::faceTextures(size_t box) const {
  std::vector<cv::Mat> out;
  // Clones, because copying a cv::Mat shares its pixels and a caller's change would reach later
  // frames.
  for (const Face& f : mBoxes.at(box)) out.push_back(f.texture.clone());
  return out;
}

cv::Mat BoxSequence::background(size_t cam) const {
  if (cam >= cameraCount()) throw std::out_of_range("BoxSequence::background: no such camera");
  cv::Mat out;
  mBackground.convertTo(out, CV_8UC3);
  return out;
}

void BoxSequence::poseError(const math::Vector& estimate, const math::Vector& truth, double& translation,
                            double& rotation) {
  const cv::Vec3d dt(estimate[0] - truth[0], estimate[1] - truth[1], estimate[2] - truth[2]);
  translation = cv::norm(dt);
  const cv::Matx33d dR = rodrigues(cv::Vec3d(estimate[3], estimate[4], estimate[5])) *
                         rodrigues(cv::Vec3d(truth[3], truth[4], truth[5])).t();
  cv::Vec3d r;
  // The length of this vector is the angle of the remaining rotation, from 0 to pi. Vectors that
  // differ but describe the same rotation therefore give an error of about 0, which subtracting
  // them would not.
  cv::Rodrigues(dR, r);
  rotation = cv::norm(r);
}

}  // namespace test
}  // namespace zorvek
