/*
 * Draws object models as seen by one camera of a warp, either into the window or into an own
 * framebuffer object, and can read the result back into an image. A draw picks the target, clears
 * it, sets the camera projection, optionally lays down hiding faces and then renders in the chosen
 * mode. Framebuffer drawing goes into texture A and then through mFlip into texture B or a texture
 * of the caller. The framebuffer is created at the first draw that needs it. The drawing methods
 * and the destructor's clean-up need a current OpenGL context.
 */
#include "zorvek/modelprojection/GLRenderer.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/cvprocess/FlipV.h"
#include "zorvek/cvprocess/GlFbo.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/ModelProjectionException.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"

#include <GL/glew.h>
#include <GL/glu.h>

#include <algorithm>
#include <string>

namespace zorvek {
namespace modelprojection {

// Keeps both pointers without owning them, so the warp and the scene must outlive the renderer.
// The framebuffer members stay null or zero until setupFBO fills them.
GLRenderer::GLRenderer(Warp* warp, GLScene* scene)
    : mWarp(warp), mScene(scene), mFbo(nullptr), mFboSetUp(false), mDepthBuffer(0), mTextureA(nullptr),
      mTextureB(nullptr), mFlip(nullptr) {
  // Must come before the scene is asked for its window size just below.
  if (warp == nullptr || scene == nullptr)
    throw ModelProjectionException("GLRenderer::GLRenderer(): the warp or the scene is null");
  addParameter<int>(construct_FboWidth, scene->getParameter<int>(GLScene::construct_WindowWidth));
  addParameter<int>(construct_FboHeight, scene->getParameter<int>(GLScene::construct_WindowHeight));
  // Lengths are not checked here but in colour(), each time a value is used.
  addParameter<std::vector<float>>(backgroundColour, {0.0f, 0.0f, 0.0f, 0.0f});
  addParameter<std::vector<float>>(objectColour, {1.0f, 1.0f, 1.0f, 1.0f});
  addParameter<std::vector<float>>(lightModelAmbient, {0.5f, 0.5f, 0.5f, 1.5f});
  // The fourth value 0 makes this a directional light in OpenGL, shining from above and from the
  // viewer's side.
  addParameter<std::vector<float>>(lightPosition, {0.0f, 1.0f, 1.0f, 0.0f});
  addParameter<std::vector<float>>(lightAmbient, {0.2f, 0.2f, 0.2f, 1.0f});
  addParameter<std::vector<float>>(lightDiffuse, {0.8f, 0.8f, 0.8f, 1.0f});
  addParameter<std::vector<float>>(lightSpecular, {0.5f, 0.5f, 0.5f, 1.0f});
}

// Frees what setupFBO created, and nothing if it was not completed. mFbo came from the scene and
// is not deleted here.
GLRenderer::~GLRenderer() {
  if (mFboSetUp) {
    delete mFlip;
    delete mTextureA;
    delete mTextureB;
    if (mDepthBuffer != 0) glDeleteRenderbuffersEXT(1, &mDepthBuffer);
  }
}

// Colours and lights are read from the parameters whenever they are used, so a change to them
// needs no work here.
void GLRenderer::init() { clearParameterStatus(); }

// OpenGL reads four floats through the pointers made from this result, so a shorter vector would
// be read past its end. Three values throw; with five, the last one is ignored by the callers.
std::vector<float> GLRenderer::colour(unsigned id) const {
  std::vector<float> c = getParameter<std::vector<float>>(id);
  if (c.size() < 4)
    throw ModelProjectionException("GLRenderer::colour(): parameter " + std::to_string(id) + " holds " +
                                   std::to_string(c.size()) + " values, a colour or light needs 4");
  return c;
}

// The temporary vector lives until the end of the statement, and glColor4fv has copied the values
// by then.
void GLRenderer::setColour(unsigned id) { glColor4fv(colour(id).data()); }

// Called by drawObjects before the first framebuffer draw. Texture A receives the drawing and
// texture B the flipped result.
void GLRenderer::setupFBO() {
  const int w = getParameter<int>(construct_FboWidth), h = getParameter<int>(construct_FboHeight);
  if (w <= 0 || h <= 0)
    throw ModelProjectionException("GLRenderer::setupFBO(): framebuffer size " + std::to_string(w) + " x " +
                                   std::to_string(h) + " is not positive");
  mFbo = mScene->getGlFbo("_ENFORCE_NEW_", 0);
  // Bound before the attachments are made, as OpenGL attaches to the framebuffer that is currently
  // bound.
  mFbo->bind();
  try {
    mTextureA = new core::cvdata::TextureGpu(w, h, GL_UNSIGNED_BYTE, GL_RGB, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
    mTextureB = new core::cvdata::TextureGpu(*mTextureA);
    mFbo->attachTexture(GL_COLOR_ATTACHMENT0_EXT, mTextureA->getTexTargetType(), mTextureA->getTexId());
    mFbo->attachTexture(GL_COLOR_ATTACHMENT1_EXT, mTextureB->getTexTargetType(), mTextureB->getTexId());
    // Without a depth attachment the depth test would have no effect in this framebuffer. The
    // storage has the same size as the textures.
    glGenRenderbuffersEXT(1, &mDepthBuffer);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, mDepthBuffer);
    glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, GL_DEPTH_COMPONENT, w, h);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, 0);
    mFbo->attachRenderBuffer(GL_DEPTH_ATTACHMENT_EXT, mDepthBuffer);
    mFlip = new cvprocess::FlipV(mTextureA, mTextureB);
  } catch (const core::Exception& e) {
    throw ModelProjectionException(e.whatString());
  }
  // Reached when the steps above have succeeded; drawObjects checks it to run the setup once.
  mFboSetUp = true;
}

// Sets up light 0 but leaves GL_LIGHTING to the caller, which switches it on before and off after
// drawing.
void GLRenderer::setGlLightingParameters() {
  glEnable(GL_LIGHT0);
  // The light position is transformed by the modelview matrix: under the identity it is given
  // in eye coordinates, whatever was drawn last.
  glMatrixMode(GL_MODELVIEW);
  // Saves the modelview matrix, so the identity used for the light does not disturb the drawing
  // that follows.
  glPushMatrix();
  glLoadIdentity();
  glLightfv(GL_LIGHT0, GL_POSITION, colour(lightPosition).data());
  glPopMatrix();
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glLightModelfv(GL_LIGHT_MODEL_AMBIENT, colour(lightModelAmbient).data());
  glLightfv(GL_LIGHT0, GL_AMBIENT, colour(lightAmbient).data());
  glLightfv(GL_LIGHT0, GL_DIFFUSE, colour(lightDiffuse).data());
  glLightfv(GL_LIGHT0, GL_SPECULAR, colour(lightSpecular).data());
}

// Replaces the projection and modelview matrices when a background is given, so it has to run
// before the camera projection is set.
void GLRenderer::clearTarget(core::cvdata::TextureGpu* background) {
  const std::vector<float> bg = colour(backgroundColour);
  // glClear obeys the colour mask, so a channel masked off earlier would keep its old contents.
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glClearColor(bg[0], bg[1], bg[2], bg[3]);
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (background == nullptr) return;

  // The background quad over the whole framebuffer, its first row at the top.
  glViewport(0, 0, getParameter<int>(construct_FboWidth), getParameter<int>(construct_FboHeight));
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluOrtho2D(-1, 1, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glShadeModel(GL_SMOOTH);
  glActiveTexture(GL_TEXTURE0);
  const GLenum target = background->getTexTargetType();
  glEnable(target);
  glBindTexture(target, background->getTexId());
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glPolygonMode(GL_FRONT, GL_FILL);
  glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
  // Rectangle textures are addressed in texels, 2-D textures in [0, 1].
  const double tw = target == GL_TEXTURE_RECTANGLE_ARB ? background->width() : 1.0;
  // A 640 x 480 rectangle texture gives tw = 640 and th = 480, a 2-D texture gives 1 and 1.
  const double th = target == GL_TEXTURE_RECTANGLE_ARB ? background->height() : 1.0;
  glBegin(GL_QUADS);
  // The lower corners take the last row (th) and the upper ones row 0, which puts the first row at
  // the top.
  glTexCoord2d(0.0, th);
  glVertex3d(-1.0, -1.0, -0.5);
  glTexCoord2d(tw, th);
  glVertex3d(1.0, -1.0, -0.5);
  glTexCoord2d(tw, 0.0);
  glVertex3d(1.0, 1.0, -0.5);
  glTexCoord2d(0.0, 0.0);
  glVertex3d(-1.0, 1.0, -0.5);
  glEnd();
  glDisable(GL_BLEND);
  glDisable(target);
  // The quad at z = -0.5 has a window depth of 0.75. If that were left in the depth buffer, it
  // would hide model parts farther away.
  glClear(GL_DEPTH_BUFFER_BIT);
}

// Expects a cleared target and the camera projection to be in place. Modes set the polygon,
// culling and lighting state they depend on, since an earlier mode may have left other values.
void GLRenderer::drawMode(const StateVector& states, const ModelVector& models, int cam, std::vector<int>& linkIds,
                          DrawMode mode) {
  switch (mode) {
    case DRAW_POINTS:
      // Modes 1 to 4 draw both sides: culling left on by another mode would drop faces.
      glDisable(GL_CULL_FACE);
      setColour(objectColour);
      glPolygonMode(GL_FRONT_AND_BACK, GL_POINT);
      mScene->renderScene(states, models, GLScene::RENDER_POINTS, cam, linkIds);
      break;
    case DRAW_WIREFRAME:
      glDisable(GL_CULL_FACE);
      setColour(objectColour);
      // The silhouette mode leaves a width of 3 behind.
      glLineWidth(1.0f);
      glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
      mScene->renderScene(states, models, GLScene::RENDER_EDGES, cam, linkIds);
      break;
    case DRAW_FILLED:
      glDisable(GL_CULL_FACE);
      setColour(objectColour);
      glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
      mScene->renderScene(states, models, GLScene::RENDER_FACES_MATERIAL, cam, linkIds);
      break;
    case DRAW_LIT:
      glDisable(GL_CULL_FACE);
      glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
      glEnable(GL_LIGHTING);
      setGlLightingParameters();
      mScene->renderScene(states, models, GLScene::RENDER_FACES_MATERIAL, cam, linkIds);
      // Switched off again because the unlit modes rely on the plain current colour.
      glDisable(GL_LIGHTING);
      break;
    case DRAW_TEXTURED_LIT:
    case DRAW_TEXTURED:
      // Back faces are culled here, so setting the mode for front faces is enough.
      glPolygonMode(GL_FRONT, GL_FILL);
      glEnable(GL_CULL_FACE);
      glCullFace(GL_BACK);  // the silhouette mode leaves GL_FRONT behind
      glActiveTexture(GL_TEXTURE0);
      glEnable(GL_TEXTURE_2D);
      if (mode == DRAW_TEXTURED_LIT) {
        glEnable(GL_LIGHTING);
        setGlLightingParameters();
      } else {
        glDisable(GL_LIGHTING);
        // Unlit textures are modulated by the current colour: white shows them as they are.
        glColor4f(1.0f, 1.0f, 1.0f, 1.0f);
      }
      mScene->renderScene(states, models, GLScene::RENDER_TEXTURED, cam, linkIds);
      glDisable(GL_TEXTURE_2D);
      glDisable(GL_LIGHTING);
      break;
    // Works in two passes: front faces in the background colour fill the depth buffer, then back
    // faces are drawn as thick lines behind them. It clears the target itself, so a background
    // picture drawn before does not remain.
    case DRAW_SILHOUETTE: {
      const std::vector<float> bg = colour(backgroundColour);
      glEnable(GL_CULL_FACE);
      glEnable(GL_BLEND);
      glDepthFunc(GL_LESS);
      glCullFace(GL_BACK);
      glClearColor(bg[0], bg[1], bg[2], bg[3]);
      glClearDepth(1.0);
      glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
      glEnable(GL_DEPTH_TEST);
      glPolygonMode(GL_FRONT, GL_FILL);
      setColour(backgroundColour);
      mScene->renderScene(states, models, GLScene::RENDER_FACES_MATERIAL, cam, linkIds);
      glEnable(GL_BLEND);
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      setColour(objectColour);
      glLineWidth(3.0f);
      // Lines at the same depth as the front faces must pass, which GL_LESS would refuse at shared
      // edges.
      glDepthFunc(GL_LEQUAL);
      glPolygonMode(GL_BACK, GL_LINE);
      glCullFace(GL_FRONT);
      // The back faces' outlines show as a 3-pixel border around the front faces.
      mScene->renderScene(states, models, GLScene::RENDER_FACES_MATERIAL, cam, linkIds);
      glDisable(GL_BLEND);
      break;
    }
    default:
      break;  // nothing is drawn
  }
}

// Throws on bad arguments before any OpenGL state is touched. In the framebuffer case the
// framebuffer object is unbound again at the end, also when a core exception is caught.
void GLRenderer::drawObjects(const StateVector& states, const ModelVector& models, int cam,
                             std::vector<int>& linkIds, DrawMode mode, HiddenMode hidden, DrawBuffer buffer,
                             core::cvdata::TextureGpu* background, core::cvdata::TextureGpu* output) {
  // The output texture is filled by the flip step, which runs for framebuffer drawing alone.
  if (output != nullptr && buffer != DRAW_TO_FBO)
    throw ModelProjectionException("ERROR: an output texture can be used for rendering, only when the FBO is enabled!");
  // The sign is tested before the cast to unsigned. With two sensors, 0 and 1 are accepted.
  if (cam < 0 || static_cast<unsigned>(cam) >= mWarp->getImageSensorCount())
    throw ModelProjectionException("GLRenderer::drawObjects(): camera index " + std::to_string(cam) +
                                   " outside the warp's " + std::to_string(mWarp->getImageSensorCount()) + " sensors");

  // Any value other than these two leaves the currently bound target in use.
  if (buffer == DRAW_TO_WINDOW) {
    cvprocess::GlFbo::disable();
    glDrawBuffer(GL_BACK);
  } else if (buffer == DRAW_TO_FBO) {
    if (!mFboSetUp) setupFBO();
    mFbo->bind();
    glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
    mFlip->setInputTexture(mTextureA);
    // Set again for each draw; otherwise the texture of an earlier caller would still be the
    // output.
    mFlip->setOutputTexture(output ? output : mTextureB);
  }

  try {
    clearTarget(background);
    mScene->setOpenGlProjection(states, models, *mWarp->getImageSensor(static_cast<unsigned>(cam)), cam, linkIds);
    glDepthFunc(GL_LEQUAL);
    glEnable(GL_DEPTH_TEST);
    glHint(GL_PERSPECTIVE_CORRECTION_HINT, GL_NICEST);

    if (hidden == HIDDEN_REMOVE) {
      // Faces in the background colour, pushed back slightly: they occlude in the depth buffer
      // without changing the picture, so hidden lines and points fail the depth test.
      glDisable(GL_CULL_FACE);
      setColour(backgroundColour);
      glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
      glEnable(GL_POLYGON_OFFSET_FILL);
      glPolygonOffset(1.0f, 1.0f);
      mScene->renderScene(states, models, GLScene::RENDER_FACES_MATERIAL, cam, linkIds);
      glDisable(GL_POLYGON_OFFSET_FILL);
      glFinish();
    }
    drawMode(states, models, cam, linkIds, mode);

    if (buffer == DRAW_TO_FBO) {
      mFlip->apply();
      cvprocess::GlFbo::disable();
    }
  } catch (const core::Exception& e) {
    if (buffer == DRAW_TO_FBO) cvprocess::GlFbo::disable();
    // Rethrows the module's own exceptions unchanged; other core exceptions are converted, so
    // callers can catch one type.
    if (dynamic_cast<const ModelProjectionException*>(&e)) throw;
    throw ModelProjectionException(e.whatString());
  }
}

void GLRenderer::drawObjectsIntoImage(const StateVector& states, const ModelVector& models, int cam,
                                      std::vector<int>& linkIds, core::cvdata::Image& out, DrawMode mode,
                                      HiddenMode hidden, core::cvdata::TextureGpu* background, bool boxOnly) {
  // With no output texture given, the flipped picture ends up in mTextureB, which is read back
  // below. The framebuffer object is unbound on return, so the query that follows sees the
  // window's read buffer.
  drawObjects(states, models, cam, linkIds, mode, hidden, DRAW_TO_FBO, background, nullptr);

  GLint readBuffer = GL_BACK;
  glGetIntegerv(GL_READ_BUFFER, &readBuffer);
  mFbo->bind();
  // Attachment 1 is texture B, the flipped picture.
  glReadBuffer(GL_COLOR_ATTACHMENT1_EXT);
  try {
    if (!boxOnly) {
      mTextureB->readBack(out);
    } else {
      // The union of every link's screen box.
      double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
      // The first box sets the union directly; starting from zeros would always pull in the image
      // origin. Boxes (10, 20, 30, 40) and (50, 10, 20, 20), as x, y, width and height, give x 10
      // to 70 and y 10 to 60, so a region of 60 x 50 is read.
      bool first = true;
      // states and models are parallel lists, so models needs at least as many entries as states.
      for (size_t i = 0; i < states.size(); ++i) {
        for (unsigned j = 0; j < states[i]->pose()->links(); ++j) {
          double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
          mWarp->getScreenBoundingLimits(states[i], *models[i], x, y, w, h, cam, static_cast<int>(j));
          if (first) {
            x0 = x, y0 = y, x1 = x + w, y1 = y + h;
            first = false;
          } else {
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + w), y1 = std::max(y1, y + h);
          }
        }
      }
      if (first) {
        mTextureB->readBack(out, 0.0, 0.0, 0.0, 0.0);  // no boxes: out only checked (or created)
      } else {
        mTextureB->readBack(out, x0, y0, x1 - x0, y1 - y0);
      }
    }
  } catch (const core::Exception& e) {
    glReadBuffer(static_cast<GLenum>(readBuffer));
    cvprocess::GlFbo::disable();
    if (dynamic_cast<const ModelProjectionException*>(&e)) throw;
    throw ModelProjectionException(e.whatString());
  }
  // Unbound before the read buffer is restored, because the saved value was queried from the
  // window's framebuffer.
  cvprocess::GlFbo::disable();
  glReadBuffer(static_cast<GLenum>(readBuffer));
}

}  // namespace modelprojection
}  // namespace zorvek
