#ifndef ZORVEK_TESTS_SUPPORT_BOXSEQUENCE_H
#define ZORVEK_TESTS_SUPPORT_BOXSEQUENCE_H

#include "zorvek/math/Transform.h"
#include "zorvek/math/Vector.h"

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace zorvek {
namespace input {
class ImageSensor;
}

namespace test {

// A sequence of textured rigid boxes over a textured background, moving along known smooth
// 6-dof paths, seen by one or more calibrated pinhole cameras. Drawn with OpenCV alone (texture
// homographies, supersampled silhouettes), independent of the library's renderer, so that a fault
// shared by renderer and tracker cannot hide.
//
// Frames: the world frame is the frame of a camera at angle 0 (x right, y down, z forward). Box b
// at frame k has the world-from-object pose truth(k, b): Pose3DRigid data (tx, ty, tz, rx, ry, rz),
// metres and rotation vector. Its shape is ShapeFactory::box(size[0], size[1], size[2]) (centred on
// the object origin). Pixel coordinates follow the library's camera model, u = fx x / z + cx with
// pixel centres on integers (OpenCV's convention).
//
// Each face carries its own random colour blocks (blockSize metres); with bandWidth > 0 a plain
// band of that width (metres, one colour per face) runs along the face's edges, so the silhouette
// and creases are clean steps; with bandWidth = 0 the texture runs up to the edges. The background
// is random colour blocks of 16 pixels, darker than the boxes.
//
// Options also give: Gaussian pixel noise, a brightness gain swinging over the sequence, a speed
// factor along the path (frame k shows the path at k * speed), and an occluder: a textured
// vertical bar in front of everything, crossing the image once from left to right over `frames`
// frames. Extra cameras stand on a circle about the pivot (0, 0, pivotDepth), turned about the
// world y axis by cameraDegrees[c], all looking at the pivot.
//
// Every random draw comes from the seed: the same options give the same frames, and frame(k, c)
// can be drawn in any order (its noise is seeded by seed, k and c). Not thread-safe.
class BoxSequence {
public:
  struct Options {
    int width = 640;
    int height = 480;
    double focal = 600.0;  // pixels, fx = fy; cx, cy at the image centre ((w - 1) / 2, (h - 1) / 2)
    int objects = 1;       // boxes, side by side along x, objectSpacing apart
    double objectSpacing = 0.26;
    double sizeX = 0.2, sizeY = 0.15, sizeZ = 0.12;  // metres, every box
    double pivotDepth = 0.6;                         // metres: mean depth of the path
    double blockSize = 0.012;                        // metres: texture blocks on the faces
    double bandWidth = 0.0;                          // metres: plain band along each face's edges
    double noiseSigma = 3.0;                         // grey levels, per channel
    double brightness = 0.0;                         // gain amplitude: 0.3 swings the gain over [0.7, 1.3]
    double speed = 1.0;                              // path parameter per frame
    int occluderWidth = 0;                           // pixels; 0: no occluder
    int frames = 100;                                // frames over which the occluder crosses
    std::vector<double> cameraDegrees = {0.0};       // one entry per camera
    int supersample = 3;                             // per axis, for the boxes' silhouettes
    unsigned seed = 1;
  };

  BoxSequence();
  explicit BoxSequence(const Options& options);
  ~BoxSequence();

  const Options& options() const { return mOpt; }
  size_t cameraCount() const { return mOpt.cameraDegrees.size(); }

  // Frame k (k >= 0) seen by camera c: CV_8UC3, BGR.
  cv::Mat frame(int k, size_t cam = 0) const;
  // What camera c sees with no box and no occluder, no noise and gain 1 (CV_8UC3, BGR).
  cv::Mat background(size_t cam = 0) const;
  // The six face textures of box b (CV_8UC3, BGR) in ShapeFactory::box's face order and
  // orientation (texel (0, 0) at the face's top-left seen from outside), ready for
  // ShapeFactory::box's texture list (texel size 1 mm). Without the band when bandWidth is 0.
  std::vector<cv::Mat> faceTextures(size_t box = 0) const;
  // World-from-object pose of box b at frame k (6 values as above).
  math::Vector truth(int k, size_t box = 0) const;
  math::Transform worldFromObj(int k, size_t box = 0) const;

  // Intrinsics [f 0 cx; 0 f cy; 0 0 1] and camera-from-world placement of camera c.
  cv::Matx33d K() const;
  math::Transform camFromWorld(size_t cam) const;
  // A library camera with these intrinsics and placement (owned by the caller).
  std::unique_ptr<input::ImageSensor> makeSensor(size_t cam = 0) const;

  // Translation error (metres) and rotation error (radians, the angle of R_est R_truth^T)
  // between two Pose3DRigid data vectors.
  static void poseError(const math::Vector& estimate, const math::Vector& truth, double& translation,
                        double& rotation);

private:
  struct Face {
    cv::Vec3d centre, normal, right, up;  // object frame; right and up as seen from outside
    double halfRight, halfUp;
    cv::Mat texture;  // CV_8UC3, texel (0, 0) at the corner centre - right + up
    cv::Mat ones;     // CV_32FC1 of ones, finer than the texture: the face's coverage when warped
  };
  void buildTextures();
  cv::Mat texture(double w, double h, cv::RNG& rng) const;
  cv::Matx44d camFromObj(int k, size_t box, size_t cam) const;
  void drawBox(cv::Mat& image, const std::vector<Face>& faces, const cv::Matx44d& camFromObj) const;
  void drawOccluder(cv::Mat& image, int k) const;

  Options mOpt;
  cv::Mat mBackground;  // CV_32FC3, one per sequence (every camera sees the same wall)
  cv::Mat mOccluder;    // CV_32FC3, full height
  std::vector<std::vector<Face>> mBoxes;  // six faces per box, in ShapeFactory::box's order
};

}  // namespace test
}  // namespace zorvek

#endif
