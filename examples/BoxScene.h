#ifndef ZORVEK_EXAMPLES_BOXSCENE_H
#define ZORVEK_EXAMPLES_BOXSCENE_H

#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modelprojection/Warp.h"

#include <boost/shared_ptr.hpp>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {
class TextureGpu;
}
}  // namespace core
namespace models {
class ObjModel;
}
namespace modelprojection {
class GLRenderer;
class GLScene;
}  // namespace modelprojection
}  // namespace zorvek

namespace examples {

// Synthetic camera sequence of a textured box moving along a smooth 6-dof path in front of a
// textured background, rendered with the library's own renderer (GLRenderer, textured faces over
// a background texture) at `supersample` times the resolution and area-averaged down, so that
// the box's edges are anti-aliased. After rendering, optionally: a grey bar passing in front of
// the box (hiding up to a third of its width), a brightness that changes over the frames, and
// Gaussian pixel noise. Everything comes from the seed: the same configuration renders the same
// frames.
//
// Geometry: the camera sits at the world origin looking along +z (x right, y down), so a pose is
// camera-from-object; lengths in metres, angles in radians. The box's faces are textured up to a
// plain light band along their edges (band 0: texture up to the edges).
//
// Rendering needs the OpenGL context of the scene on the calling thread: setUp() after
// GLScene::init(), and destruction before the scene's.
class BoxScene {
public:
  struct Config {
    int width = 640;          // pixels
    int height = 480;         // pixels
    double focal = 600.0;     // pixels; principal point at the image centre
    int supersample = 2;      // rendering resolution factor
    double sizeX = 0.20;      // box size, metres
    double sizeY = 0.15;
    double sizeZ = 0.10;
    double band = 0.08;       // plain band along the face edges, share of the shorter face side
    double speed = 1.0;       // factor on the speed along the path
    double noise = 3.0;       // standard deviation of the pixel noise, grey levels
    bool occlusion = false;   // a bar passing in front of the box
    double brightness = 0.0;  // amplitude of the brightness change (0.3: +-30%)
    uint64_t seed = 1;
  };

  // Throws std::invalid_argument for a value out of range.
  explicit BoxScene(const Config& config);
  ~BoxScene();

  // The textured box, centred on its origin.
  const boost::shared_ptr<zorvek::core::cvdata::ShapeAppearance>& shape() const { return mShape; }
  // True pose data (tx, ty, tz, rx, ry, rz) of frame `frame` (0, 1, ...): camera-from-object
  // translation in metres and rotation vector.
  zorvek::math::Vector truth(int frame) const;
  // The camera of the sequence (640 x 480 by default).
  zorvek::input::ImageSensor camera() const;

  // Builds the renderer and the background texture; `model` (the box, in the scene's model list)
  // is borrowed and must outlive this scene.
  void setUp(zorvek::modelprojection::GLScene& scene, const zorvek::models::ObjModel* model);
  // Frees the renderer and the background texture (before the scene goes).
  void tearDown();
  // Frame `frame` as an 8-bit BGR image of the configured size.
  void render(int frame, cv::Mat& out);

  // Share of the box's screen bounding box hidden by the bar in that frame (0 without occlusion).
  double occludedShare(int frame) const;

  const Config& config() const { return mConfig; }

private:
  double pathTime(int frame) const { return mConfig.speed * frame; }
  cv::Rect2d screenBox(int frame) const;
  void occlude(int frame, cv::Mat& image) const;

  Config mConfig;
  boost::shared_ptr<zorvek::core::cvdata::ShapeAppearance> mShape;
  cv::Mat mBackground;  // at the rendering resolution
  cv::Mat mBarTexture;  // at the output resolution

  // Rendering at the higher resolution: a camera of its own, scaled.
  zorvek::input::ImageSensor mRenderCamera;
  std::vector<zorvek::input::ImageSensor*> mRenderSensors;
  zorvek::modelprojection::Warp mRenderWarp;
  const zorvek::models::ObjModel* mModel = nullptr;
  std::unique_ptr<zorvek::modelprojection::GLRenderer> mRenderer;
  std::unique_ptr<zorvek::core::cvdata::TextureGpu> mBackgroundTexture;
};

}  // namespace examples

#endif
