#ifndef ZORVEK_MODELPROJECTION_GLRENDERER_H
#define ZORVEK_MODELPROJECTION_GLRENDERER_H

#include "zorvek/core/util/ParameterContainer.h"

#include <boost/shared_ptr.hpp>

#include <vector>

namespace zorvek {
namespace core {
class State;
namespace cvdata {
class Image;
class TextureGpu;
}  // namespace cvdata
}  // namespace core
namespace models {
class ObjModel;
}
namespace cvprocess {
class FlipV;
class GlFbo;
}  // namespace cvprocess

namespace modelprojection {

class GLScene;
class Warp;

// Draws the targets of one camera, as that camera sees them, into the window or into a
// framebuffer object of its own, optionally over a background texture, and reads the picture
// back into an Image in image orientation (first row at the top).
//
// Borrows the Warp and the GLScene (both must outlive the renderer); the framebuffer object
// belongs to the scene's shader manager; owns the depth renderbuffer, the render texture A, the
// flipped texture B and the flip filter, created on the first DRAW_TO_FBO. Needs the scene's
// current OpenGL context on the calling thread; the constructor reads the scene's offline
// parameters, so GLScene::init() must have run. Sets the OpenGL state it needs and restores
// only what a draw mode switches on for itself (blending, lighting, texturing, polygon offset).
class GLRenderer : public core::util::ParameterContainer {
public:
  enum DrawMode : int {
    DRAW_POINTS = 1,        // object colour, the shape's points
    DRAW_WIREFRAME = 2,     // object colour, the model edges, 1 pixel wide
    DRAW_FILLED = 3,        // object colour, filled faces, unlit: a flat silhouette
    DRAW_LIT = 4,           // lit faces with their material colours
    DRAW_TEXTURED_LIT = 5,  // lit, textured front faces
    DRAW_TEXTURED = 6,      // textured front faces, unlit
    DRAW_SILHOUETTE = 7     // a 3-pixel outline in the object colour over the background colour
  };
  enum HiddenMode : int {
    HIDDEN_SHOW = 0,   // nothing extra
    HIDDEN_REMOVE = 1  // a depth pre-pass of all faces, so that hidden points and lines fail the depth test
  };
  enum DrawBuffer : int {
    DRAW_TO_WINDOW = 0,  // the window's back buffer
    DRAW_TO_FBO = 1      // the renderer's framebuffer (texture A, flipped into B or the output)
  };

  // Offline parameters.
  static constexpr unsigned construct_FboWidth = 0;   // int, default the scene's window width
  static constexpr unsigned construct_FboHeight = 1;  // int, default the scene's window height
  // Online parameters, each a std::vector<float> of 4 values (RGBA or homogeneous position).
  static constexpr unsigned backgroundColour = 0x10000;   // (0, 0, 0, 0): clear colour, hidden-surface fill
  static constexpr unsigned objectColour = 0x10001;       // (1, 1, 1, 1): drawing colour
  static constexpr unsigned lightModelAmbient = 0x10002;  // (0.5, 0.5, 0.5, 1.5)
  static constexpr unsigned lightPosition = 0x10003;      // (0, 1, 1, 0): eye coordinates, w = 0 directional
  static constexpr unsigned lightAmbient = 0x10004;       // (0.2, 0.2, 0.2, 1)
  static constexpr unsigned lightDiffuse = 0x10005;       // (0.8, 0.8, 0.8, 1)
  static constexpr unsigned lightSpecular = 0x10006;      // (0.5, 0.5, 0.5, 1)

  typedef std::vector<boost::shared_ptr<core::State>> StateVector;
  typedef std::vector<models::ObjModel*> ModelVector;

  // Registers the parameters (framebuffer size from the scene's window size).
  GLRenderer(Warp* warp, GLScene* scene);
  // Deletes the textures, the renderbuffer and the flip filter when they were set up.
  virtual ~GLRenderer();

  // clearParameterStatus() only.
  void init() override;

  // Framebuffer (a new one from the scene), textures A and B (GL_RGB8 rectangle textures of
  // the framebuffer size at colour attachments 0 and 1), depth renderbuffer, flip filter.
  void setupFBO();
  // Light 0 and the light model from the online parameters; the light position is given in eye
  // coordinates (set under an identity modelview).
  void setGlLightingParameters();

  // Draws every target j (states[j] posed, through Warp::warpUpdate for cam; models[j] its
  // object model; linkIds[j] -1 for all links, else that link) in the camera geometry of cam.
  // background (may be null): a texture drawn upright behind the targets. output (may be null,
  // DRAW_TO_FBO only): receives the picture in image orientation instead of texture B; it must
  // have the framebuffer's size. A draw mode outside 1..7 draws nothing but still clears (and
  // flips). Throws ModelProjectionException "ERROR: an output texture can be used for
  // rendering, only when the FBO is enabled!" before drawing, and the scene's exceptions (the
  // window framebuffer is bound again then).
  void drawObjects(const StateVector& states, const ModelVector& models, int cam, std::vector<int>& linkIds,
                   DrawMode mode, HiddenMode hidden, DrawBuffer buffer, core::cvdata::TextureGpu* background,
                   core::cvdata::TextureGpu* output);
  // drawObjects into the framebuffer, then the picture into out (first row at the top): the
  // whole picture, or with boxOnly only the pixels inside the union of the screen bounding boxes
  // (Warp::getScreenBoundingLimits) of every link of every target, the rest of out kept. out must
  // be empty (it becomes an 8-bit colour image) or of the framebuffer's size; grey images
  // receive the red component. Colour images receive OpenCV's BGR order.
  void drawObjectsIntoImage(const StateVector& states, const ModelVector& models, int cam, std::vector<int>& linkIds,
                            core::cvdata::Image& out, DrawMode mode, HiddenMode hidden,
                            core::cvdata::TextureGpu* background, bool boxOnly);

  // True once the framebuffer resources exist.
  bool isFboSetUp() const { return mFboSetUp; }
  // Texture B (null before setupFBO): the last DRAW_TO_FBO picture in image orientation.
  core::cvdata::TextureGpu* flippedTexture() const { return mTextureB; }

private:
  GLRenderer(const GLRenderer&) = delete;
  GLRenderer& operator=(const GLRenderer&) = delete;

  void clearTarget(core::cvdata::TextureGpu* background);
  void drawMode(const StateVector& states, const ModelVector& models, int cam, std::vector<int>& linkIds,
                DrawMode mode);
  void setColour(unsigned id);
  std::vector<float> colour(unsigned id) const;

  Warp* mWarp;
  GLScene* mScene;
  cvprocess::GlFbo* mFbo;
  bool mFboSetUp;
  unsigned mDepthBuffer;
  core::cvdata::TextureGpu* mTextureA;
  core::cvdata::TextureGpu* mTextureB;
  cvprocess::FlipV* mFlip;
};

}  // namespace modelprojection
}  // namespace zorvek

#endif
