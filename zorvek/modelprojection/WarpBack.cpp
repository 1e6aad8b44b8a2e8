/*
 * Finds, for given image points, the visible target, link and face, plus the point in link
 * coordinates and the face normal, by drawing and reading back with OpenGL. backWarpPoints drives
 * it: it checks the input, sizes the buffers, draws all faces with their indices as colours,
 * gathers colour and depth under the points into a compact block of pixels, then decodes and
 * un-projects them. The steps share the bound framebuffer, mViewport, mProjection, mModelView and
 * the two read-back buffers, so their order matters. A GL context must be current throughout.
 */
#include "zorvek/modelprojection/WarpBack.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/cvprocess/GlFbo.h"
#include "zorvek/cvprocess/GlShaderMgr.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/ModelProjectionException.h"
#include "zorvek/models/ObjModel.h"

#include <GL/glew.h>
#include <GL/glu.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace zorvek {
namespace modelprojection {

namespace {

// First pass: the face code of the coded face list in red and green, the target code in blue.
const char* const kTargetEncoderFragment = R"(#version 120
uniform float targetId;
void main() {
  gl_FragColor = vec4(gl_Color.r, gl_Color.g, targetId, gl_Color.a);
}
)";

// Second pass: point l goes to output pixel (l mod width, l div width), at its centre, and
// carries the texture coordinate of the image point whose colour and depth it fetches.
const char* const kReadColorPixelsVertex = R"(#version 120
uniform ivec2 imageRes;
void main() {
  int id = int(gl_Vertex.x);
  int row = id / imageRes.x;
  int column = id - row * imageRes.x;
  vec2 res = vec2(imageRes);
  gl_Position = vec4(-1.0 + (2.0 * float(column) + 1.0) / res.x, -1.0 + (2.0 * float(row) + 1.0) / res.y, 0.0, 1.0);
  gl_TexCoord[0] = gl_MultiTexCoord0;
}
)";

// The sampled depth goes to gl_FragDepth, so a point's depth lands in the same output pixel as its
// colour and both can be read back by the same index l. The samplers rely on gatherPixels to
// assign them texture units 0 and 1.
const char* const kReadColorPixelsFragment = R"(#version 120
uniform sampler2D texUnit0;
uniform sampler2D texUnit1;
void main() {
  gl_FragColor = texture2D(texUnit0, gl_TexCoord[0].st);
  gl_FragDepth = texture2D(texUnit1, gl_TexCoord[0].st).r;
}
)";

// Creates a w x h texture without contents and leaves it bound to the active unit. Nearest
// filtering matters twice: blending neighbouring texels would mix face codes into codes of
// unrelated faces, and the default minifying filter needs mipmap levels, which are not created
// here.
void makeTexture(unsigned& tex, GLint internalFormat, GLenum format, GLenum type, int w, int h, bool depth) {
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
  if (depth) {
    // With comparison off a sampler2D returns the stored depth itself, and luminance mode puts it
    // in the red component, which the read-out shader takes.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_NONE);
    glTexParameteri(GL_TEXTURE_2D, GL_DEPTH_TEXTURE_MODE, GL_LUMINANCE);
  } else {
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  }
  glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, w, h, 0, format, type, nullptr);
}

}  // namespace

// Makes no GL calls, so construction needs no context; buffers, textures and programs are created
// on the first back-warp. Null pointers and zero GL names mean "not created yet" in the later
// checks. The scene is kept by address and must outlive this object.
WarpBack::WarpBack(std::vector<input::ImageSensor*>& sensors, GLScene& scene)
    : Warp(sensors),
      mFbo(nullptr),
      mColourBuffer(nullptr),
      mDepthBuffer(nullptr),
      mScene(&scene),
      mColourTex{0, 0},
      mDepthTex{0, 0},
      mRenderBuffer{0, 0},
      mProjection{},
      mViewport{0, 0, 0, 0},
      mShaderMgr(nullptr),
      mTargetEncoder(0),
      mReadColorPixels(0) {}

// Needs the GL context current when textures or renderbuffers exist. The scene, framebuffer object
// and shader manager are not deleted here.
WarpBack::~WarpBack() {
  delete[] mColourBuffer;
  delete[] mDepthBuffer;
  deleteTextures();
  for (unsigned& rb : mRenderBuffer)
    if (rb != 0) glDeleteRenderbuffersEXT(1, &rb);
  for (double* m : mModelView) delete[] m;
}

// Resets each name to 0 after deletion, so it can run again, before any texture exists or between
// two sizes, without deleting a name twice.
void WarpBack::deleteTextures() {
  for (unsigned* tex : {&mColourTex[0], &mColourTex[1], &mDepthTex[0], &mDepthTex[1]}) {
    if (*tex != 0) glDeleteTextures(1, tex);
    *tex = 0;
  }
}

// Prepares everything that depends on the camera's image size, then the shader programs, which do
// not. Throws ModelProjectionException for a bad camera index, a size that is not positive or a
// missing shader manager.
void WarpBack::initBackProjBuffers(int cam) {
  if (cam < 0 || cam >= static_cast<int>(getImageSensorCount()))
    throw ModelProjectionException("WarpBack::initBackProjBuffers(): camera index " + std::to_string(cam) +
                                   " outside the " + std::to_string(getImageSensorCount()) + " sensors");
  int w = 0, h = 0;
  getImageSensor(static_cast<unsigned>(cam))->projectionLayerSize(w, h);
  if (w <= 0 || h <= 0)
    throw ModelProjectionException("WarpBack::initBackProjBuffers(): camera size " + std::to_string(w) + " x " +
                                   std::to_string(h) + " is not positive");

  // mViewport still holds the viewport of the previous back-warp, or zeros before the first one;
  // backWarpPoints refreshes it after this call. Changing to another camera of equal size
  // therefore keeps the buffers.
  if (w != mViewport[2] || h != mViewport[3] || mFbo == nullptr) {
    try {
      if (mFbo == nullptr) mFbo = mScene->getGlFbo("_ENFORCE_NEW_", 0);
    } catch (const core::Exception& e) {
      throw ModelProjectionException(e.whatString());
    }
    // The pointers are nulled before the allocations below, so that the destructor does not delete
    // the old arrays a second time if new throws.
    delete[] mColourBuffer;
    mColourBuffer = nullptr;
    delete[] mDepthBuffer;
    mDepthBuffer = nullptr;
    // One entry per image pixel is enough for any accepted call, as backWarpPoints rejects more
    // points than the viewport has pixels. Widening before multiplying keeps the product out of
    // int range limits.
    const size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    mColourBuffer = new unsigned char[pixels * 3];
    mDepthBuffer = new float[pixels];

    mFbo->bind();
    deleteTextures();
    for (unsigned& tex : mColourTex) makeTexture(tex, GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, w, h, false);
    for (unsigned& tex : mDepthTex) makeTexture(tex, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_FLOAT, w, h, true);
    glBindTexture(GL_TEXTURE_2D, 0);

    for (unsigned& rb : mRenderBuffer) {
      if (rb != 0) glDeleteRenderbuffersEXT(1, &rb);
      glGenRenderbuffersEXT(1, &rb);
      glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, rb);
      // Same w x h as the colour textures: the EXT framebuffer extension requires attachments of
      // equal dimensions.
      glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, GL_DEPTH_COMPONENT, w, h);
    }
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, 0);
    mFbo->unattachAll();
    // Attachment 0 receives the coded faces, attachment 1 the gathered points. Two are needed
    // because the second pass samples the first texture while it draws.
    mFbo->attachTexture(GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, mColourTex[0]);
    mFbo->attachTexture(GL_COLOR_ATTACHMENT1_EXT, GL_TEXTURE_2D, mColourTex[1]);
    mFbo->attachRenderBuffer(GL_DEPTH_ATTACHMENT_EXT, mRenderBuffer[0]);
    mFbo->attachRenderBuffer(GL_DEPTH_ATTACHMENT_EXT, mRenderBuffer[1]);
    cvprocess::GlFbo::disable();
  }

  // The programs take the image size as a uniform, so a change of size does not require new ones.
  if (mTargetEncoder != 0) return;
  mShaderMgr = mScene->getGlShaderMgr();
  if (mShaderMgr == nullptr)
    throw ModelProjectionException(
        "WarpBack::initBackProjBuffers(): the scene has no shader manager; GLScene::init() must run first");
  cvprocess::GlShaderMgr::checkGlErrors("2.CP");
  buildPrograms();
}

// Registers both programs with the scene's shader manager. Sources are compiled and linked only
// when registerProgObj returns true; otherwise the handle it leaves in prog is used as it is.
void WarpBack::buildPrograms() {
  try {
    unsigned prog = 0;
    if (mShaderMgr->registerProgObj("targetEncoder", prog)) {
      mShaderMgr->loadAndAttachShaderFromString(prog, GL_FRAGMENT_SHADER, kTargetEncoderFragment);
      mShaderMgr->linkProgram(prog);
    }
    mTargetEncoder = prog;
    if (mShaderMgr->registerProgObj("readColorPixels", prog)) {
      mShaderMgr->loadAndAttachShaderFromString(prog, GL_VERTEX_SHADER, kReadColorPixelsVertex);
      mShaderMgr->loadAndAttachShaderFromString(prog, GL_FRAGMENT_SHADER, kReadColorPixelsFragment);
      mShaderMgr->linkProgram(prog);
    }
    mReadColorPixels = prog;
  } catch (const core::Exception& e) {
    // initBackProjBuffers takes a nonzero mTargetEncoder as proof that both programs are ready.
    // Clearing it makes the next call try again, also when only the second program failed.
    mTargetEncoder = 0;
    throw ModelProjectionException(e.whatString());
  }
}

namespace {

// The texels (GL rows counted from the bottom) that nearest sampling with clamping reads at the
// points' texture coordinates ((x + 0.5) / w, (h - y - 0.5) / h), one texel wider on every side
// against rounding; the whole image when a point is not finite, nothing without points.
cv::Rect texelBox(const std::vector<math::Vector2*>& pts, int w, int h) {
  if (pts.empty()) return cv::Rect();
  // The start values lie outside the clamped range, so the first point replaces all four.
  double x0 = w, x1 = -1.0, y0 = h, y1 = -1.0;
  for (const math::Vector2* p : pts) {
    const double x = (*p)[0], y = (*p)[1];
    // Must precede the casts to int below, which are undefined for NaN or infinity.
    if (!std::isfinite(x) || !std::isfinite(y)) return cv::Rect(0, 0, w, h);
    // Multiplying the texture coordinate by the image size gives x + 0.5 and h - y - 0.5; their
    // floors are the texel indices. Clamping follows GL_CLAMP: a point outside the image reads the
    // nearest border texel.
    const double col = std::min(std::max(std::floor(x + 0.5), 0.0), w - 1.0);
    const double row = std::min(std::max(std::floor(h - y - 0.5), 0.0), h - 1.0);
    x0 = std::min(x0, col);
    x1 = std::max(x1, col);
    y0 = std::min(y0, row);
    y1 = std::max(y1, row);
  }
  // Example for 640 x 480: the single point (10.2, 20.7) has column 10 and row floor(458.8) = 458,
  // which gives columns 9 to 11 and rows 457 to 459, a 3 x 3 box.
  const int left = std::max(static_cast<int>(x0) - 1, 0), right = std::min(static_cast<int>(x1) + 1, w - 1);
  const int bottom = std::max(static_cast<int>(y0) - 1, 0), top = std::min(static_cast<int>(y1) + 1, h - 1);
  return cv::Rect(left, bottom, right - left + 1, top - bottom + 1);
}

}  // namespace

// Draws one GL point per image point into attachment 1 and reads the result into mColourBuffer and
// mDepthBuffer, where entry l belongs to pts[l]. Expects the framebuffer still bound with the
// coded faces and their depth in it, and unbinds it at the end.
void WarpBack::gatherPixels(const std::vector<math::Vector2*>& pts) {
  const int w = mViewport[2], h = mViewport[3];
  glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
  glUseProgram(mReadColorPixels);
  glUniform1i(glGetUniformLocation(mReadColorPixels, "texUnit0"), 0);
  glUniform1i(glGetUniformLocation(mReadColorPixels, "texUnit1"), 1);
  glUniform2i(glGetUniformLocation(mReadColorPixels, "imageRes"), w, h);
  // Colour texture 0 is the colour attachment that the first pass drew into, so it holds the
  // coded faces already (copying the attachment onto itself would be a feedback loop). The depth
  // is copied for the texels that the points read only: the box of their nearest texels.
  const cv::Rect texels = texelBox(pts, w, h);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, mColourTex[0]);
  glEnable(GL_TEXTURE_2D);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, mDepthTex[0]);
  // The bound texture has a depth format, so the copy takes the framebuffer's depth. Source and
  // target offsets are equal, which keeps the points' texture coordinates valid. It must happen
  // before the clear below erases that depth.
  if (!texels.empty())
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, texels.x, texels.y, texels.x, texels.y, texels.width, texels.height);
  glEnable(GL_TEXTURE_2D);
  // GL writes no depth while the depth test is off, so it must be on for the gathered depths to be
  // stored.
  glEnable(GL_DEPTH_TEST);
  glShadeModel(GL_SMOOTH);
  glPolygonMode(GL_FRONT, GL_POINT);
  // Has to come before the clear, which would otherwise wipe the coded faces in attachment 0.
  glDrawBuffer(GL_COLOR_ATTACHMENT1_EXT);
  // The vertex shader places points without these matrices. Loading them replaces the scene's
  // projection, which backWarpPoints has already saved in mProjection.
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, w, 0, h, -1, 1);
  // Point l lands in row l / w: only the rows read back below need clearing.
  const int rowsUsed = std::min(static_cast<int>(pts.size() / static_cast<size_t>(w)) + 1, h);
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, 0, w, rowsUsed);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);

  glBegin(GL_POINTS);
  for (size_t l = 0; l < pts.size(); ++l) {
    const math::Vector2& p = *pts[l];
    // The y axis is flipped because GL counts rows from the bottom. In a 640 x 480 image the point
    // (10, 20) gets (10.5 / 640, 459.5 / 480), the centre of texel column 10, row 459.
    glTexCoord2d((p[0] + 0.5) / w, (h - p[1] - 0.5) / h);
    // Only the index is passed as position; with width 640, point 1500 goes to row 2, column 220.
    glVertex2d(static_cast<double>(l), 0.0);
  }
  glEnd();

  // Output pixel l lies at index l: rows of the viewport width, no row padding.
  const size_t n = pts.size();
  // 1500 points at width 640 need 1500 / 640 + 1 = 3 rows. The cap matters when the points fill
  // the image exactly, where the formula gives h + 1.
  const int rows = std::min(static_cast<int>(n / static_cast<size_t>(w)) + 1, h);
  // With several rows the full width must be read, or index l would no longer be row * w + column.
  // A single row can be shorter: 5 points read 8 pixels.
  const int columns = rows >= 2 ? w : std::min(static_cast<int>((n + 3) / 4 * 4), w);
  GLint packAlignment = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
  // With an alignment of 4, a row of 642 three-byte pixels would grow from 1926 to 1928 bytes,
  // shifting later rows against index l. The caller's setting is restored afterwards.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_COLOR_ATTACHMENT1_EXT);
  glReadPixels(0, 0, columns, rows, GL_BGR, GL_UNSIGNED_BYTE, mColourBuffer);
  glReadPixels(0, 0, columns, rows, GL_DEPTH_COMPONENT, GL_FLOAT, mDepthBuffer);
  glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);

  glActiveTexture(GL_TEXTURE1);
  glDisable(GL_TEXTURE_2D);
  glActiveTexture(GL_TEXTURE0);
  glDisable(GL_TEXTURE_2D);
  glUseProgram(0);
  cvprocess::GlFbo::disable();
  glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, 0);
}

// ids is both input and output: a negative entry accepts any target, another value accepts only
// the target with that id. On return it holds the id found, or -1 for a miss, so a caller reusing
// the vector must refill it to keep its restriction. linkIds is output only.
void WarpBack::backWarpPoints(const StateVector& states, const ModelVector& models, const std::vector<int>& targetIds,
                              std::vector<math::Vector2*>& pts, std::vector<math::Vector4*>& objPts,
                              std::vector<math::Vector4*>& normals, std::vector<int>& ids, std::vector<int>& linkIds,
                              int cam) {
  checkBackWarpInput(states, models, targetIds, pts, objPts, normals, ids, linkIds);
  initBackProjBuffers(cam);

  std::vector<int> allLinks(states.size(), -1);
  mScene->setOpenGlProjection(states, models, *getImageSensor(static_cast<unsigned>(cam)), cam, allLinks);
  // Read back right after the scene sets them, so un-projection uses the same projection and
  // viewport as the drawing.
  glGetDoublev(GL_PROJECTION_MATRIX, mProjection);
  glGetIntegerv(GL_VIEWPORT, mViewport);
  const int w = mViewport[2], h = mViewport[3];
  if (static_cast<size_t>(w) * static_cast<size_t>(h) < pts.size())
    throw ModelProjectionException("ERROR: Too many screen points!");

  const std::vector<size_t> firstLink = storeModelViews(states, models, cam);
  drawCodedFaces(states, models, cam);
  // Second pass: colour and depth under every point into the first rows of attachment 1.
  gatherPixels(pts);
  unprojectHits(models, targetIds, firstLink, pts, objPts, normals, ids, linkIds);
}

// Runs before any GL work and before outputs are written, so rejected input leaves the caller's
// vectors unchanged.
void WarpBack::checkBackWarpInput(const StateVector& states, const ModelVector& models,
                                  const std::vector<int>& targetIds, const std::vector<math::Vector2*>& pts,
                                  const std::vector<math::Vector4*>& objPts, const std::vector<math::Vector4*>& normals,
                                  const std::vector<int>& ids, const std::vector<int>& linkIds) const {
  const size_t n = pts.size();
  if (ids.size() != n) throw ModelProjectionException("ERROR: Target Id size mismatch!");
  if (linkIds.size() != n) throw ModelProjectionException("ERROR: Link Id size mismatch!");
  if (targetIds.size() != states.size())
    throw ModelProjectionException("WarpBack::backWarpPoints(): " + std::to_string(targetIds.size()) +
                                   " target ids for " + std::to_string(states.size()) + " states");
  // The target code is one byte holding index + 1, with 0 kept for the background.
  if (states.size() > MAX_TARGETS)
    throw ModelProjectionException("WarpBack::backWarpPoints(): " + std::to_string(states.size()) +
                                   " targets; more than 254 cannot be told apart");
  // Must precede the loop, which indexes both vectors with the same k.
  if (states.size() != models.size())
    throw ModelProjectionException("ERROR: state and object model vectors have different size!");
  for (size_t k = 0; k < models.size(); ++k) {
    if (states[k] == nullptr || models[k] == nullptr || models[k]->getShapeApp() == nullptr)
      throw ModelProjectionException("WarpBack::backWarpPoints(): the state, model or shape appearance of target " +
                                     std::to_string(k) + " is null");
    // A face index is stored in two colour bytes, giving 65536 distinct values.
    if (models[k]->getShapeApp()->faces().size() > MAX_FACES)
      throw ModelProjectionException("WarpBack::backWarpPoints(): the shape of target " + std::to_string(k) +
                                     " has more than 65536 faces");
  }
  // These two may be longer than pts, unlike ids and linkIds, whose sizes must match exactly.
  if (objPts.size() < n || normals.size() < n)
    throw ModelProjectionException(
        "WarpBack::backWarpPoints(): objPts and normals must hold a vector for each of the " + std::to_string(n) +
        " points");
  for (size_t m = 0; m < n; ++m)
    if (pts[m] == nullptr || objPts[m] == nullptr || normals[m] == nullptr)
      throw ModelProjectionException("WarpBack::backWarpPoints(): point, objPts or normals entry " + std::to_string(m) +
                                     " is null");
}

std::vector<size_t> WarpBack::storeModelViews(const StateVector& states, const ModelVector& models, int cam) {
  // Modelview of every (target, link), for the un-projection; entry firstLink[j] + link.
  std::vector<size_t> firstLink(states.size());
  size_t entry = 0;
  for (size_t j = 0; j < states.size(); ++j) {
    // Targets with 2, 1 and 3 links get first entries 0, 2 and 3, so link 1 of the third target is
    // entry 4.
    firstLink[j] = entry;
    const unsigned links = models[j]->getShapeApp()->links();
    for (unsigned link = 0; link < links; ++link, ++entry) {
      // The matrix pool only grows and is reused by later calls; the destructor frees it. Since
      // entry rises by one, one push_back is always enough.
      if (entry == mModelView.size()) mModelView.push_back(new double[16]);
      mScene->getOpenGlModelViewMatrix(*states[j]->pose(), mModelView[entry], cam, static_cast<int>(link));
    }
  }
  return firstLink;
}

// First pass: faces coded by face index and target index.
void WarpBack::drawCodedFaces(const StateVector& states, const ModelVector& models, int cam) {
  // Leaves the framebuffer bound for gatherPixels.
  glUseProgram(mTargetEncoder);
  mFbo->bind();
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // Black gives target code 0, which unprojectHits reads as "no target here".
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glDisable(GL_TEXTURE_2D);
  glDepthFunc(GL_LEQUAL);
  glEnable(GL_DEPTH_TEST);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  // Lighting would change gl_Color and with it the face code.
  glDisable(GL_LIGHTING);
  // Face culling left on by an earlier drawing (the renderer's silhouette mode culls front
  // faces) would hide the visible faces.
  glDisable(GL_CULL_FACE);
  const GLint targetIdLocation = glGetUniformLocation(mTargetEncoder, "targetId");
  for (size_t k = 0; k < states.size(); ++k) {
    // Target index 4 becomes 5 / 255, stored as byte 5 in the 8-bit blue channel.
    glUniform1f(targetIdLocation, static_cast<float>(k + 1) / 255.0f);
    const unsigned links = models[k]->getShapeApp()->links();
    for (unsigned link = 0; link < links; ++link)
      mScene->renderSingleObject(states[k].get(), models[k], GLScene::RENDER_FACES_CODED, 0, cam,
                                 static_cast<int>(link));
  }
}

// Decodes target and face under every point and un-projects the hits into the link frame;
// misses get id and link -1.
void WarpBack::unprojectHits(const ModelVector& models, const std::vector<int>& targetIds,
                             const std::vector<size_t>& firstLink, const std::vector<math::Vector2*>& pts,
                             std::vector<math::Vector4*>& objPts, std::vector<math::Vector4*>& normals,
                             std::vector<int>& ids, std::vector<int>& linkIds) {
  const size_t n = pts.size();
  const int h = mViewport[3];
  for (size_t m = 0; m < n; ++m) {
    const unsigned char* bgr = mColourBuffer + 3 * m;
    // Pixels were read as BGR, so byte 0 is the target code; the background's 0 becomes -1.
    const int t = static_cast<int>(bgr[0]) - 1;
    // Only the frontmost face is in the buffer, so a point whose requested target is hidden behind
    // another one counts as a miss.
    const bool expected = t >= 0 && (ids[m] < 0 || ids[m] == targetIds[static_cast<size_t>(t)]);
    const core::cvdata::ShapeAppearance::Face* hit = nullptr;
    if (expected) {
      const auto& faces = models[static_cast<size_t>(t)]->getShapeApp()->faces();
      // Green is the high byte, red the low one: face 700 is green 2, red 188.
      const size_t f = static_cast<size_t>(bgr[1]) * 256 + bgr[2];
      // Faces whose flag is 1 count as misses, although they can still cover what lies behind them
      // if drawn.
      if (f < faces.size() && faces[f]->flag != 1) hit = faces[f].get();
    }
    if (hit == nullptr) {
      // The point's objPts and normals entries keep their previous values on a miss.
      ids[m] = -1;
      linkIds[m] = -1;
      continue;
    }
    const core::cvdata::ShapeAppearance::Face& face = *hit;
    const math::Vector2& p = *pts[m];
    // The modelview of the face's own link is used, so the result is in that link's coordinates;
    // face.link must be below the shape's link count for the index to hit the right matrix.
    double X = 0.0, Y = 0.0, Z = 0.0;
    // The scene's projection draws pixel position (x, y) at window position (x + 0.5, h - y - 0.5).
    gluUnProject(p[0] + 0.5, h - p[1] - 0.5, mDepthBuffer[m], mModelView[firstLink[static_cast<size_t>(t)] + face.link],
                 mProjection, mViewport, &X, &Y, &Z);
    math::Vector4& o = *objPts[m];
    o[0] = X;
    o[1] = Y;
    o[2] = Z;
    o[3] = 1.0;
    *normals[m] = face.normal;
    ids[m] = targetIds[static_cast<size_t>(t)];
    linkIds[m] = face.link;
  }
}

}  // namespace modelprojection
}  // namespace zorvek
