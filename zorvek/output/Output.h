#ifndef ZORVEK_OUTPUT_OUTPUT_H
#define ZORVEK_OUTPUT_OUTPUT_H

#include <opencv2/core/types_c.h>

namespace zorvek {
namespace core {
namespace cvdata {
class Image;
class Pose;
class ShapeAppearance;
}  // namespace cvdata
}  // namespace core
namespace modelprojection {
class Warp;
}

namespace output {

// Drawings of targets into images, for debug windows and examples. Stateless; borrows
// everything it is given; one thread.
class Output {
public:
  // Draws the model edges of shape, placed by pose and projected into camera cam through warp,
  // as lines of the given thickness (pixels) and colour (BGR; a grey image takes the first
  // value) into image. The pose must have been through warp->warpUpdate for camera cam.
  //
  // frontFacesOnly: for 3-D poses only the edges of faces turned towards the camera are drawn
  // (image-plane poses have no hidden side: every edge is drawn). antiAliased: smooth lines.
  // For 3-D poses an edge with an end point not in front of the camera is skipped. Image
  // coordinates are the library's: pixel (i, j) covers [i, i + 1) x [j, j + 1).
  //
  // Throws core::Exception for an empty image, a null shape or warp, a camera index that is not
  // below the warp's sensor count, a thickness below 1, or an edge whose link the pose lacks.
  static void drawPose(core::cvdata::Image& image, const core::cvdata::ShapeAppearance* shape,
                       const modelprojection::Warp* warp, core::cvdata::Pose& pose, int thickness,
                       CvScalar colour, bool frontFacesOnly, bool antiAliased, int cam);

private:
  Output() = delete;
};

}  // namespace output
}  // namespace zorvek

#endif
