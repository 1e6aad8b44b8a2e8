/*
 * Finds the visible model edges of posed targets on the GPU and returns sample points along them
 * with their image positions and edge normals. Five shader passes share one framebuffer object:
 * surfaces and edges go into an edge image, samples are counted per edge slot, the counts are
 * summed, and the chosen samples land in one texture row per target. The rows are then read back,
 * decoded and grouped by model edge. init() must succeed before sampling, and the scene must have
 * been initialised before that. An update flag in each sample set lets later calls skip the
 * rendering, and warpScreen() can move existing samples to a new pose without it.
 */
#include "zorvek/modelprojection/VisibilityCheck.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/cvprocess/GlFbo.h"
#include "zorvek/cvprocess/GlShaderMgr.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/FeatureEdgeShaders.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/ModelProjectionException.h"

#include <string>
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"

#include <GL/glew.h>
#include <GL/glu.h>

#include <cassert>
#include <cmath>
#include <fstream>
#include <iostream>
#include <map>

namespace zorvek {
namespace modelprojection {

using core::cvdata::ShapeAppearance;
using core::cvdata::VisContourSamplePts;

namespace {

// Normal directions arrive as integers: 32767 decodes to -pi and 65534 to +pi, while 0 is left
// free to mark an empty slot.
const uint32_t kNormalCodeZero = 32767u;
const double kNormalCodeToRadians = 0.00019175345033660654;  // 2 pi / 32767
const double kPi = 3.141592653589793;
// Full scale of a 16-bit channel, so a distance code of 65535 means the far end of the edge.
const double kDistanceCodeMax = 65535.0;

// op names the operation in the message.
const ShapeAppearance& shapeOf(const models::ObjModel* model, const char* op) {
  const ShapeAppearance* shape = model ? model->getShapeApp() : nullptr;
  if (!shape)
    throw ModelProjectionException(std::string("VisibilityCheck::") + op +
                                   "(): an object model is null or has no shape appearance");
  return *shape;
}

// Leaves the new texture bound to the active unit and its contents undefined until a stage clears
// or draws them. Nearest filtering is required because integer textures cannot be interpolated.
// For depth textures the comparison mode is switched off so that a shader reads the stored depth
// and not a comparison result.
void createTexture(unsigned& name, int w, int h, GLint internalFormat, GLenum format, GLenum type) {
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
  if (format == GL_DEPTH_COMPONENT) glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_NONE);
  glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, w, h, 0, format, type, nullptr);
}

// Clears rows [first, first + count) of the bound draw buffer: the rows that later stages read.
void clearRows(int first, int count, int width) {
  // glClear ignores the viewport but obeys the scissor box, so only this restricts the clear to
  // the wanted rows. The clear value is the one the caller set last.
  glEnable(GL_SCISSOR_TEST);
  glScissor(0, first, width, count);
  glClear(GL_COLOR_BUFFER_BIT);
  glDisable(GL_SCISSOR_TEST);
}

// The unit stays active afterwards. Code that then touches the texture matrix or disables
// texturing acts on this unit, which drawEdgeSamples() and sampleContourDebugOutput() rely on.
void bindTexture(GLenum unit, unsigned name) {
  glActiveTexture(unit);
  glBindTexture(GL_TEXTURE_2D, name);
  glEnable(GL_TEXTURE_2D);
}

}  // namespace

// Registers the parameters and takes the image size from the sensor; the OpenGL resources follow
// in init(). The size is read once here and later fixes the textures, the slot layout and the
// shader uniforms, so they all agree with each other. A null scene is accepted at this point and
// rejected by init().
VisibilityCheck::VisibilityCheck(const ModelVector& models, Warp* warp, GLScene* scene, int cam)
    : mScene(scene),
      mCamIdx(cam),
      mWarp(warp),
      mInputImageWidth(0),
      mInputImageHeight(0),
      mFocalLength(0.0),
      mShaderMgr(nullptr),
      mProgStage1(0), mProgStage2(0), mProgStage3(0), mProgStage4(0), mProgStage5(0), mProgDebug(0),
      mLocStage2ThetaCosCrease(-1),
      mLocStage3TexUnit0(-1), mLocStage3ThetaCosCrease(-1), mLocStage3SampleAttrib(-1), mLocStage3ObjData(-1),
      mLocStage3VisPixels(-1),
      mLocStage4TexUnit0(-1), mLocStage4SampleAttrib(-1), mLocStage4ObjData(-1),
      mLocStage5TexUnit0(-1), mLocStage5TexUnit1(-1), mLocStage5TexUnit2(-1), mLocStage5ThetaCosCrease(-1),
      mLocStage5SampleAttrib(-1), mLocStage5ObjData(-1), mLocStage5VisPixels(-1), mLocStage5EdgeSearchInterval(-1),
      mLocDebugTexUnit0(-1),
      mQueriesCreated(false),
      mFbo(nullptr),
      mEdgeTexture(0), mOutputTexture(0), mCountTexture(0), mDepthTexture0(0), mDepthTexture1(0),
      mModels(models) {
  addParameter<bool>(construct_ShadersFromFile, false);
  addParameter<bool>(construct_SilhouetteOnly, false);
  addParameter<int>(construct_MaxSamplePointsPerTarget, 200);
  addParameter<bool>(computeJacobians, false);
  addParameter<unsigned>(edgeSearchInterval, 0u);
  addParameter<float>(ridgeCreaseAngle, 120.0f);
  addParameter<float>(valleyCreaseAngle, 150.0f);
  for (int i = 0; i < 2 * MAX_TARGETS; ++i) mObjData[i] = 0;
  for (int i = 0; i < MAX_TARGETS; ++i) {
    mVisPixels[i] = 0;
    mQueries[i] = 0;
  }
  if (warp == nullptr) throw ModelProjectionException("VisibilityCheck::VisibilityCheck(): the warp is null");
  if (cam < 0 || static_cast<unsigned>(cam) >= warp->getImageSensorCount())
    throw ModelProjectionException("VisibilityCheck::VisibilityCheck(): camera index " + std::to_string(cam) +
                                   " outside the warp's " + std::to_string(warp->getImageSensorCount()) + " sensors");
  warp->getImageSensor(static_cast<unsigned>(cam))->projectionLayerSize(mInputImageWidth, mInputImageHeight, mFocalLength);
  assert(mInputImageWidth > 0 && mInputImageHeight > 0 && "Error: Input image size not set!");
}

// Needs the OpenGL context to be current once init() has created resources. The framebuffer object
// and the programs belong to the shader manager and are left alone.
VisibilityCheck::~VisibilityCheck() {
  if (mQueriesCreated) glDeleteQueriesARB(MAX_TARGETS, mQueries);
  deleteTextures();
}

// Resetting the names to 0 makes repeated calls harmless, which both a second init() and the
// destructor after it depend on.
void VisibilityCheck::deleteTextures() {
  for (unsigned* t : {&mEdgeTexture, &mOutputTexture, &mCountTexture, &mDepthTexture0, &mDepthTexture1}) {
    if (*t != 0) glDeleteTextures(1, t);
    *t = 0;
  }
}

void VisibilityCheck::init() {
  // Readiness is withdrawn first and granted only at the end, so an init() that throws halfway
  // leaves the object marked as not ready, even if an earlier call had succeeded.
  mInitGuard.invalidate();
  if (mScene == nullptr) throw ModelProjectionException("VisibilityCheck::init(): the scene is null");
  clearParameterStatus();
  initSampleVisContourPoints(mModels);
  mInitGuard.markReady();
}

void VisibilityCheck::initSampleVisContourPoints(const ModelVector& models) {
  // Three values per sample: with 200 samples a target takes 600 entries. The buffer is sized for
  // MAX_TARGETS, so changing the sample count requires another init().
  mReadBackBuffer.assign(static_cast<size_t>(getParameter<int>(construct_MaxSamplePointsPerTarget)) * 3 * MAX_TARGETS,
                         0u);
  // The shaders come first because this step fetches the shader manager that buildProgram() needs
  // and reports a scene that was not initialised.
  prepareSampleVisContourPointShaders();
  prepareSampleVisContourPointFBO();
  prepareSampleVisContourPointPerObjectModelInfo(models);
  // The query names do not depend on parameters or image size, so a repeated init() keeps them.
  if (!mQueriesCreated) {
    glGenQueriesARB(MAX_TARGETS, mQueries);
    mQueriesCreated = true;
  }
}

// Adds the separator only when it is needed: "shaders" and "shaders/" both give "shaders/x.vert",
// and an empty directory leaves the file name relative to the working directory.
std::string VisibilityCheck::shaderPath(const std::string& file) const {
  if (mShaderDirectory.empty()) return file;
  const char last = mShaderDirectory[mShaderDirectory.size() - 1];
  return last == '/' ? mShaderDirectory + file : mShaderDirectory + "/" + file;
}

unsigned VisibilityCheck::buildProgram(const char* registryName, const std::string* vertSource,
                                       const std::string& vertFile, const std::string& fragSource,
                                       const std::string& fragFile, bool bindFragOut) {
  unsigned program = 0;
  // A false result means there is nothing to build: the name filled in by the manager is returned
  // as it is. Programs are therefore shared through their registry name, and the choice between
  // file and string sources affects only a program that is built here.
  if (!mShaderMgr->registerProgObj(registryName, program)) return program;
  // The output binding takes effect at link time, so it has to precede linkProgram().
  if (bindFragOut) glBindFragDataLocationEXT(program, 0, "fragDataOut");
  if (getParameter<bool>(construct_ShadersFromFile)) {
    // The file names are fixed; only the directory comes from the caller.
    for (const std::string* file : {vertSource ? &vertFile : nullptr, &fragFile}) {
      if (!file) continue;
      std::ifstream in(shaderPath(*file).c_str());
      if (!in)
        throw ModelProjectionException("VisibilityCheck::init(): cannot read shader file \"" + shaderPath(*file) +
                                       "\"");
    }
    if (vertSource) mShaderMgr->loadAndAttachShaderFromFile(program, GL_VERTEX_SHADER, shaderPath(vertFile));
    mShaderMgr->loadAndAttachShaderFromFile(program, GL_FRAGMENT_SHADER, shaderPath(fragFile));
  } else {
    if (vertSource) mShaderMgr->loadAndAttachShaderFromString(program, GL_VERTEX_SHADER, *vertSource);
    mShaderMgr->loadAndAttachShaderFromString(program, GL_FRAGMENT_SHADER, fragSource);
  }
  mShaderMgr->linkProgram(program);
  return program;
}

void VisibilityCheck::prepareSampleVisContourPointShaders() {
  mShaderMgr = mScene->getGlShaderMgr();
  if (!mShaderMgr)
    throw ModelProjectionException(
        "VisibilityCheck::init(): the scene has no shader manager; GLScene::init() must run first");
  // The silhouette setting swaps only the vertex shaders of stages 2 and 3; the fragment shaders
  // and the other stages are common to both variants. Separate registry names let two checks with
  // different settings use the same shader manager without receiving each other's program.
  const bool silhouette = getParameter<bool>(construct_SilhouetteOnly);
  const std::string stage2File = silhouette ? "featureEdgesStage2Silhouette.vert" : "featureEdgesStage2.vert";
  const std::string stage3File = silhouette ? "featureEdgesStage3Silhouette.vert" : "featureEdgesStage3.vert";
  const std::string& stage2Source = silhouette ? featureEdgesStage2Silhouette_vert : featureEdgesStage2_vert;
  const std::string& stage3Source = silhouette ? featureEdgesStage3Silhouette_vert : featureEdgesStage3_vert;

  mProgStage1 = buildProgram("featEdgeShaderStage1ProgObj", &featureEdgesStage1_vert, "featureEdgesStage1.vert",
                             featureEdgesStage1_frag, "featureEdgesStage1.frag", true);
  // The variants are registered under their vertex file names.
  mProgStage2 = buildProgram(stage2File.c_str(), &stage2Source, stage2File, featureEdgesStage2_frag,
                             "featureEdgesStage2.frag", true);
  mProgStage3 = buildProgram(stage3File.c_str(), &stage3Source, stage3File, featureEdgesStage3_frag,
                             "featureEdgesStage3.frag", true);
  mProgStage4 = buildProgram("featEdgeShaderStage4ProgObj", &featureEdgesStage4_vert, "featureEdgesStage4.vert",
                             featureEdgesStage4_frag, "featureEdgesStage4.frag", true);
  mProgStage5 = buildProgram("featEdgeShaderStage5ProgObj", &featureEdgesStage5_vert, "featureEdgesStage5.vert",
                             featureEdgesStage5_frag, "featureEdgesStage5.frag", true);
  // Without a vertex shader the debug program runs on the fixed-function transform, so
  // sampleContourDebugOutput() has to set up both matrices itself.
  mProgDebug = buildProgram("featEdgeShaderDebugProgObj", nullptr, "", featureEdgesDebugOut_frag,
                            "featureEdgesDebugOut.frag", false);

  // Locations exist only after linking. A uniform that a variant lacks or does not use yields -1,
  // and OpenGL silently ignores a glUniform call with that location.
  mLocStage2ThetaCosCrease = glGetUniformLocation(mProgStage2, "thetaCosCrease");
  mLocStage3TexUnit0 = glGetUniformLocation(mProgStage3, "texUnit0");
  mLocStage3ThetaCosCrease = glGetUniformLocation(mProgStage3, "thetaCosCrease");
  mLocStage3SampleAttrib = glGetUniformLocation(mProgStage3, "sampleAttrib");
  mLocStage3ObjData = glGetUniformLocation(mProgStage3, "objData");
  mLocStage3VisPixels = glGetUniformLocation(mProgStage3, "visPixels");
  mLocStage4TexUnit0 = glGetUniformLocation(mProgStage4, "texUnit0");
  mLocStage4SampleAttrib = glGetUniformLocation(mProgStage4, "sampleAttrib");
  mLocStage4ObjData = glGetUniformLocation(mProgStage4, "objData");
  mLocStage5TexUnit0 = glGetUniformLocation(mProgStage5, "texUnit0");
  mLocStage5TexUnit1 = glGetUniformLocation(mProgStage5, "texUnit1");
  mLocStage5TexUnit2 = glGetUniformLocation(mProgStage5, "texUnit2");
  mLocStage5ThetaCosCrease = glGetUniformLocation(mProgStage5, "thetaCosCrease");
  mLocStage5SampleAttrib = glGetUniformLocation(mProgStage5, "sampleAttrib");
  mLocStage5ObjData = glGetUniformLocation(mProgStage5, "objData");
  mLocStage5VisPixels = glGetUniformLocation(mProgStage5, "visPixels");
  mLocStage5EdgeSearchInterval = glGetUniformLocation(mProgStage5, "edgeSearchInterval");
  mLocDebugTexUnit0 = glGetUniformLocation(mProgDebug, "texUnit0");
}

void VisibilityCheck::prepareSampleVisContourPointFBO() {
  // A framebuffer object of its own keeps these attachments apart from those of other users of the
  // shader manager.
  mFbo = mScene->getGlFbo("_ENFORCE_NEW_", mCamIdx);
  if (!glewIsSupported("GL_EXT_texture_integer"))
    throw ModelProjectionException("ERROR: GL_EXT_texture_integer not available or GLEW >= 1.4.0 required!");
  std::cout << "GL_EXT_texture_integer : present" << std::endl;
  mFbo->bind();
  cvprocess::GlFbo::checkGlErrors("prepareSampleVisContourPointFBO(), BEGIN: Configuring FBO");
  deleteTextures();
  const int w = mInputImageWidth;
  const int h = mInputImageHeight;
  // The colour targets hold unsigned 16-bit integers, so ids and codes pass between stages
  // exactly, without scaling to [0, 1], and no stored value can exceed 65535.
  createTexture(mEdgeTexture, w, h, GL_RGBA16UI_EXT, GL_RGBA_INTEGER_EXT, GL_UNSIGNED_INT);
  createTexture(mOutputTexture, w, h, GL_RGBA16UI_EXT, GL_RGB_INTEGER_EXT, GL_UNSIGNED_INT);
  createTexture(mCountTexture, w, h, GL_RGBA16UI_EXT, GL_RED_INTEGER_EXT, GL_UNSIGNED_INT);
  createTexture(mDepthTexture0, w, h, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_FLOAT);
  createTexture(mDepthTexture1, w, h, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_FLOAT);
  glBindTexture(GL_TEXTURE_2D, 0);
  // The attachments stay fixed from here on, and the stages switch between them with glDrawBuffer:
  // 0 for the edge image, 1 for the placed samples, 2 for the counts and their sums.
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, mEdgeTexture, 0);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT1_EXT, GL_TEXTURE_2D, mOutputTexture, 0);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT2_EXT, GL_TEXTURE_2D, mCountTexture, 0);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_DEPTH_ATTACHMENT_EXT, GL_TEXTURE_2D, mDepthTexture0, 0);
  // The result is kept until the framebuffer object has been unbound, so the exception does not
  // leave later drawing directed into an incomplete target.
  const bool valid = mFbo->isValid(std::cerr);
  cvprocess::GlFbo::disable();
  if (!valid) throw ModelProjectionException("VisibilityCheck::init(): the framebuffer object is not complete");
}

// Builds a table indexed directly by shape id. Shapes with ids 0 and 3 give four entries, of which
// 1 and 2 keep their default contents; checkSampling() recognises such gaps by the link count.
// Models that share a shape write the same entry again.
void VisibilityCheck::prepareSampleVisContourPointPerObjectModelInfo(const ModelVector& models) {
  size_t maxId = 0;
  for (const models::ObjModel* model : models) maxId = std::max<size_t>(maxId, shapeOf(model, "init").getShapeId());
  mShapeData.assign(models.empty() ? 0 : maxId + 1, ShapeData_t());
  for (const models::ObjModel* model : models) {
    const ShapeAppearance& shape = shapeOf(model, "init");
    ShapeData_t& data = mShapeData[shape.getShapeId()];
    data.numberOfLinks = shape.links();
    data.numberOfEdges = shape.edges().size();
    data.numberOfEdgesPerLink.assign(shape.links(), 0);
    // The bounds test skips an edge whose link index lies outside the shape; it still counts in
    // numberOfEdges, because edge slots are assigned per shape and not per link.
    for (const ShapeAppearance::Edge& e : shape.edges())
      if (e.link < data.numberOfEdgesPerLink.size()) ++data.numberOfEdgesPerLink[e.link];
    data.maxEdgesPerFace = 0;
    for (const ShapeAppearance::FacePtr& f : shape.faces())
      data.maxEdgesPerFace = std::max(data.maxEdgesPerFace, f->edges.size());
  }
}

// Runs before any OpenGL call, so a rejected request leaves textures and sample sets as they were.
// An empty request is accepted even before init(), since nothing is drawn for it. The number of
// targets may grow between calls but not shrink, because the existing sample sets are kept.
void VisibilityCheck::checkSampling(const StateVector& states, const ModelVector& models) const {
  if (states.size() > static_cast<size_t>(MAX_TARGETS - 1))
    throw ModelProjectionException("ERROR: too many states for contour sampling!");
  if (!states.empty()) mInitGuard.require<ModelProjectionException>("sampleVisContourPoints");
  if (states.size() < mSampleSets.size())
    throw ModelProjectionException("ERROR: state and feature vectors must have the same size!");
  if (models.size() != states.size())
    throw ModelProjectionException("ERROR: state and object model vectors must have the same size!");
  for (const models::ObjModel* model : models) {
    // The slot layout reads the edge count from mShapeData, so an id beyond the table or in one of
    // its gaps has to be stopped here.
    const unsigned id = shapeOf(model, "sampleVisContourPoints").getShapeId();
    if (id >= mShapeData.size() || mShapeData[id].numberOfLinks == std::numeric_limits<size_t>::max())
      throw ModelProjectionException("VisibilityCheck::sampleVisContourPoints(): shape id " + std::to_string(id) +
                                     " was not among the constructor's models");
  }
}

// Produces current samples for all targets, or returns early when they are current already. An
// empty request ends at the flag test without touching OpenGL.
void VisibilityCheck::sampleVisContourPoints(const StateVector& states, const ModelVector& models) {
  checkSampling(states, models);
  const size_t n = states.size();
  // New sets hold no samples yet, so the whole group is invalidated and rendered again together.
  if (mSampleSets.size() != n) {
    while (mSampleSets.size() < n) mSampleSets.push_back(boost::shared_ptr<VisContourSamplePts>(new VisContourSamplePts()));
    invalidateVisContourPoints();
  }
  bool allCurrent = true;
  // One stale set is enough to render all targets again: they are drawn into a common depth buffer
  // and can hide each other.
  for (size_t i = 0; i < n; ++i) allCurrent = allCurrent && mSampleSets[i]->getUpdateFlag();
  if (allCurrent) return;

  runStages(states, models);
  // The read-back takes its pixels from the bound framebuffer object, so this must come before
  // disable(). The flags are set last, so an exception on the way leaves the sets stale and the
  // next call tries again.
  copyContourPointDataToCpu(states, models, mSampleSets);
  cvprocess::GlFbo::disable();
  for (size_t i = 0; i < n; ++i) mSampleSets[i]->setUpdateFlag();
}

// The stages depend on each other and on this order. The slot ranges and the camera projection
// must be in place first, stage 2 needs the depths of stage 1, stage 3 needs the edge image and
// pixel counts of stage 2, and stage 5 needs the sums of stage 4.
void VisibilityCheck::runStages(const StateVector& states, const ModelVector& models) {
  const int n = static_cast<int>(states.size());
  const int edgeSlots = assignEdgeSlots(models);
  // A target's samples occupy one texture row, so their number cannot exceed the row length.
  assert(getParameter<int>(construct_MaxSamplePointsPerTarget) <= mInputImageWidth &&
         "ERROR: sample points per target > texture width!");
  // The top row is reserved for the sums of stage 4. At 640 x 480 this leaves 640 * 479 = 306560
  // texels, and the edges of all targets together must stay below that.
  assert(mInputImageWidth * (mInputImageHeight - 1) > edgeSlots && "ERROR: edges of all targets dont fit in texture!");

  mFbo->bind();
  // The value -1 selects all links of the target in both the projection and the drawing.
  std::vector<int> linkIds(n, -1);
  mScene->setOpenGlProjection(states, models, *mWarp->getImageSensor(mCamIdx), mCamIdx, linkIds);
  const CreaseCosines crease = creaseCosines();
  drawVisibleSurfaces(states, models, linkIds);
  drawFeatureEdges(states, models, linkIds, crease);
  drawEdgeSamples(states, models, linkIds, crease, edgeSlots);
  sumEdgeIntervals(n);
  placeSamples(states, models, linkIds, crease);
  releaseStageState();
}

// Packs the targets' edges one behind the other: shapes with 12 and 30 edges get [0, 12) and [12,
// 42), and 42 is returned as the total. Two targets of the same shape still get separate ranges.
// Stages 3 to 5 receive this table as objData.
int VisibilityCheck::assignEdgeSlots(const ModelVector& models) {
  // Edge slots of the count texture: target i owns [objData[2i], objData[2i + 1]).
  int offset = 0;
  for (size_t i = 0; i < models.size(); ++i) {
    mObjData[2 * i] = offset;
    mObjData[2 * i + 1] =
        offset + static_cast<int>(mShapeData[shapeOf(models[i], "sampleVisContourPoints").getShapeId()].numberOfEdges);
    offset = mObjData[2 * i + 1];
  }
  return offset;
}

VisibilityCheck::CreaseCosines VisibilityCheck::creaseCosines() const {
  // The shaders' crease thresholds: -cos of the ridge and of the valley crease angle.
  CreaseCosines c;
  // The default angles of 120 and 150 degrees give 0.5 and about 0.866. For angles between 0 and
  // 180 degrees, a larger angle gives a larger threshold.
  c.ridge = static_cast<float>(-std::cos(static_cast<double>(getParameter<float>(ridgeCreaseAngle) / 180.0f) * kPi));
  c.valley = static_cast<float>(-std::cos(static_cast<double>(getParameter<float>(valleyCreaseAngle) / 180.0f) * kPi));
  return c;
}

// Stage 1: visible surfaces, pushed slightly behind the edges.
void VisibilityCheck::drawVisibleSurfaces(const StateVector& states, const ModelVector& models,
                                          std::vector<int>& linkIds) {
  glUseProgram(mProgStage1);
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  glDisable(GL_BLEND);
  glShadeModel(GL_FLAT);
  glDepthFunc(GL_LEQUAL);
  // The attachment is an integer texture, so its clear value must be set with the integer call;
  // glClearColor would not apply to it.
  glClearColorIuiEXT(0, 0, 0, 1);
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glEnable(GL_DEPTH_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // An edge lies exactly on the border of its faces and would compete with them in the depth test.
  // Moving the fill back, together with GL_LEQUAL, lets visible edges pass in stage 2. The offset
  // is switched off again after the faces are drawn.
  glEnable(GL_POLYGON_OFFSET_FILL);
  glPolygonOffset(1.0f, 1.0f);
  glPolygonMode(GL_FRONT, GL_FILL);
  cvprocess::GlFbo::checkGlErrors("1.CP");
  mScene->renderScene(states, models, GLScene::RENDER_FACES, mCamIdx, linkIds);
  glDisable(GL_POLYGON_OFFSET_FILL);
}

// Stage 2: feature edges, 2 pixels wide; query i counts target i's visible edge pixels.
void VisibilityCheck::drawFeatureEdges(const StateVector& states, const ModelVector& models, std::vector<int>& linkIds,
                                       const CreaseCosines& crease) {
  // Draws over the surfaces into the same attachment with the depth test still on, so edge
  // fragments behind a surface fail the test and are neither stored nor counted by the query.
  glUseProgram(mProgStage2);
  glUniform2f(mLocStage2ThetaCosCrease, crease.ridge, crease.valley);
  glLineWidth(2.0f);
  mScene->renderScene(states, models, GLScene::RENDER_EDGE_FEATURES, mCamIdx, linkIds, mQueries);
}

// Stage 3: visible samples per edge slot; the shaders project with the camera projection held
// in texture matrix 0, which stays pushed until releaseStageState().
void VisibilityCheck::drawEdgeSamples(const StateVector& states, const ModelVector& models, std::vector<int>& linkIds,
                                      const CreaseCosines& crease, int edgeSlots) {
  const int n = static_cast<int>(states.size());
  const int W = mInputImageWidth;
  const int H = mInputImageHeight;
  const int S = getParameter<int>(construct_MaxSamplePointsPerTarget);
  glUseProgram(mProgStage3);
  glDrawBuffer(GL_COLOR_ATTACHMENT2_EXT);
  // Slots of edges that draw nothing (marked edges) must read as empty.
  glClearColorIuiEXT(0, 0, 0, 0);
  // Covers the rows that contain slots: 1000 slots at width 640 give 1000 / 640 + 1 = 2 rows. The
  // top row is cleared separately because stage 4 writes its sums there.
  clearRows(0, edgeSlots / W + 1, W);
  clearRows(H - 1, 1, W);
  double projection[16];
  // The camera projection has to be read before the next lines replace it. From here on vertices
  // are placed by texel position in the range -1 to 1, while the shaders still need the camera
  // projection to locate the edge in the image.
  glGetDoublev(GL_PROJECTION_MATRIX, projection);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluOrtho2D(-1.0, 1.0, -1.0, 1.0);
  // These fragments land on slot positions, not on the scene, so the depths left by stage 1 must
  // not reject them.
  glDisable(GL_DEPTH_TEST);
  glLineWidth(1.0f);
  // Also makes unit 0 active, so the matrix pushed and loaded below belongs to that unit's texture
  // stack.
  bindTexture(GL_TEXTURE0, mEdgeTexture);
  glMatrixMode(GL_TEXTURE);
  glPushMatrix();
  glLoadMatrixd(projection);
  glUniform1i(mLocStage3TexUnit0, 0);
  glUniform2f(mLocStage3ThetaCosCrease, crease.ridge, crease.valley);
  glUniform4i(mLocStage3SampleAttrib, W, H, S, n);
  cvprocess::GlFbo::checkGlErrors("2.CP");
  glUniform1iv(mLocStage3ObjData, 2 * n, mObjData);
  for (int i = 0; i < n; ++i) {
    GLuint pixels = 0;
    // Waits until the GPU has finished counting target i, so the value is final.
    glGetQueryObjectuivARB(mQueries[i], GL_QUERY_RESULT_ARB, &pixels);
    // Edges are two pixels wide, so half the count approximates their visible length. The lower
    // bound keeps the result at 1 or more: 301 pixels give 150, and a fully hidden target gives 1
    // instead of 0.
    mVisPixels[i] = static_cast<int>(std::max<GLuint>(pixels, 2u) / 2u);
  }
  glUniform1iv(mLocStage3VisPixels, n, mVisPixels);
  mScene->renderScene(states, models, GLScene::RENDER_EDGE_FEATURES, mCamIdx, linkIds);
}

// Stage 4: interval sums into the top row of the count texture.
void VisibilityCheck::sumEdgeIntervals(int n) {
  const int W = mInputImageWidth;
  const int H = mInputImageHeight;
  const int S = getParameter<int>(construct_MaxSamplePointsPerTarget);
  glUseProgram(mProgStage4);
  glDrawBuffer(GL_COLOR_ATTACHMENT2_EXT);
  // Input and output are the same texture: the slots are read from the lower rows, and the quad
  // below covers only the top row, which the size assertion in runStages() keeps free of slots.
  bindTexture(GL_TEXTURE0, mCountTexture);
  glUniform1i(mLocStage4TexUnit0, 0);
  glUniform4i(mLocStage4SampleAttrib, W, H, S, n);
  glUniform1iv(mLocStage4ObjData, 2 * n, mObjData);
  // One texel row is 2 / H high in the range -1 to 1. For H = 480 the quad starts at about 0.9958
  // and covers row 479 alone. Its corners run counter-clockwise, so the back-face culling enabled
  // in stage 1 keeps it.
  const float topRow = 1.0f - 2.0f / static_cast<float>(H);
  glBegin(GL_QUADS);
  glVertex2f(-1.0f, topRow);
  glVertex2f(1.0f, topRow);
  glVertex2f(1.0f, 1.0f);
  glVertex2f(-1.0f, 1.0f);
  glEnd();
}

// Stage 5: sample placement into row t of the output texture.
void VisibilityCheck::placeSamples(const StateVector& states, const ModelVector& models, std::vector<int>& linkIds,
                                   const CreaseCosines& crease) {
  const int n = static_cast<int>(states.size());
  const int W = mInputImageWidth;
  const int H = mInputImageHeight;
  const int S = getParameter<int>(construct_MaxSamplePointsPerTarget);
  glUseProgram(mProgStage5);
  glDrawBuffer(GL_COLOR_ATTACHMENT1_EXT);
  // A third channel of 0 is what the read-back takes as an empty slot. Without this clear, columns
  // that receive no sample now would still show those of the previous run.
  glClearColorIuiEXT(0, 0, 0, 1);
  clearRows(0, n, W);
  // The last call leaves unit 2 active, which is why releaseStageState() selects unit 0 before it
  // pops the matrix.
  bindTexture(GL_TEXTURE0, mEdgeTexture);
  bindTexture(GL_TEXTURE1, mCountTexture);
  bindTexture(GL_TEXTURE2, mDepthTexture0);
  cvprocess::GlFbo::checkGlErrors("3.CP");
  glUniform1i(mLocStage5TexUnit0, 0);
  glUniform1i(mLocStage5TexUnit1, 1);
  glUniform1i(mLocStage5TexUnit2, 2);
  glUniform2f(mLocStage5ThetaCosCrease, crease.ridge, crease.valley);
  // The parameter is an unsigned integer but is passed through a float uniform call, so it is
  // converted here.
  glUniform1f(mLocStage5EdgeSearchInterval, static_cast<float>(getParameter<unsigned>(edgeSearchInterval)));
  glUniform4i(mLocStage5SampleAttrib, W, H, S, n);
  glUniform1iv(mLocStage5VisPixels, n, mVisPixels);
  glUniform1iv(mLocStage5ObjData, 2 * n, mObjData);
  mScene->renderScene(states, models, GLScene::RENDER_EDGE_FEATURES, mCamIdx, linkIds);
}

// Clean-up: the texture matrix of stage 3, the texture units, the program.
void VisibilityCheck::releaseStageState() {
  // Texture matrix stacks exist per unit. The push happened on unit 0, so the pop has to happen
  // there too, otherwise the stack would grow with each sampling.
  glActiveTexture(GL_TEXTURE0);
  glMatrixMode(GL_TEXTURE);
  glPopMatrix();
  for (GLenum unit : {GL_TEXTURE0, GL_TEXTURE1, GL_TEXTURE2}) {
    glActiveTexture(unit);
    glDisable(GL_TEXTURE_2D);
  }
  glUseProgram(0);
  // Blocks until the stages are complete, before the samples are read back.
  glFinish();
}

// Decodes one texture row per target into its sample set. Occupied columns are packed to the front
// of mSamplePoints, and samples of the same model edge are gathered under one entry of mEdges. The
// sizes are checked again because the sets are passed in as an argument.
void VisibilityCheck::copyContourPointDataToCpu(const StateVector& states, const ModelVector& models,
                                                SampleSetVector& sets) {
  const size_t n = states.size();
  if (sets.size() != n) throw ModelProjectionException("ERROR: state and feature vectors must have the same size!");
  if (models.size() != n)
    throw ModelProjectionException("ERROR: state and object model vectors must have the same size!");
  const int S = getParameter<int>(construct_MaxSamplePointsPerTarget);
  const bool jacobians = getParameter<bool>(computeJacobians);
  if (n == 0) return;
  mInitGuard.require<ModelProjectionException>("copyContourPointDataToCpu");
  // The buffer keeps the size computed during init(). A larger sample count set since then, or too
  // many targets, would make glReadPixels write past its end.
  if (mReadBackBuffer.size() < static_cast<size_t>(S) * 3 * n)
    throw ModelProjectionException("VisibilityCheck::copyContourPointDataToCpu(): " + std::to_string(n) +
                                   " targets exceed the read-back buffer of " + std::to_string(MAX_TARGETS));

  glReadBuffer(GL_COLOR_ATTACHMENT1_EXT);
  // A row is S * 12 bytes, a multiple of 4, so this alignment adds no padding and target t starts
  // at entry t * 3 * S.
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, S, static_cast<GLsizei>(n), GL_RGB_INTEGER_EXT, GL_UNSIGNED_INT, mReadBackBuffer.data());

  for (size_t t = 0; t < n; ++t) {
    VisContourSamplePts& set = *sets[t];
    const ShapeAppearance& shape = shapeOf(models[t], "copyContourPointDataToCpu");
    core::cvdata::Pose& pose = *states[t]->pose();
    // The edges hold pointers into mSamplePoints, so they are dropped before the resize can move
    // that storage. Resizing to the full S in advance means the pointers taken in the loop stay
    // valid.
    set.mEdges.clear();
    set.mSamplePoints.resize(static_cast<size_t>(S));
    size_t count = 0;
    std::map<unsigned, size_t> edgeOfModelEdge;
    const uint32_t* row = mReadBackBuffer.data() + t * 3 * static_cast<size_t>(S);
    for (int k = 0; k < S; ++k) {
      const uint32_t distanceCode = row[3 * k];
      const uint32_t edgeId = row[3 * k + 1];
      const uint32_t normalCode = row[3 * k + 2];
      // Edge ids are stored plus one, so 0 can mean none. The upper bound protects the lookup in
      // the shape's edge list below.
      if (normalCode == 0 || edgeId == 0 || edgeId > shape.edges().size()) continue;  // empty slot
      const unsigned e = edgeId - 1;
      const ShapeAppearance::Edge& edge = shape.edges()[e];
      // The difference is taken in unsigned arithmetic and relies on codes of at least 32767. Code
      // 49150 gives 16383 steps, which is an angle just below 0.
      const float angle = static_cast<float>((normalCode - kNormalCodeZero) * kNormalCodeToRadians - kPi);
      const float fraction = static_cast<float>(distanceCode) / static_cast<float>(kDistanceCodeMax);

      VisContourSamplePts::CPOINT& sample = set.mSamplePoints[count];
      // Linear interpolation over all four components: code 0 gives point1, 65535 gives point2,
      // and 13107 lies one fifth of the way along.
      for (unsigned c = 0; c < 4; ++c)
        sample.point[c] = edge.point1[c] + fraction * (edge.point2[c] - edge.point1[c]);
      sample.linkId = edge.link;
      // The sample entries are reused from run to run, so results attached to an earlier sample
      // must not survive.
      sample.hypotheses.clear();
      mWarp->warpPoint(pose, sample.point, sample.screenPoint, jacobians ? &sample.jacobian : nullptr, mCamIdx,
                       edge.link);

      // Maps a model edge to its position in mEdges. An index is stored instead of a pointer
      // because push_back can move the entries.
      std::map<unsigned, size_t>::const_iterator found = edgeOfModelEdge.find(e);
      if (found == edgeOfModelEdge.end()) {
        VisContourSamplePts::Edge visible;
        // The angle is measured with y up, as in OpenGL, while image rows run downwards, so the
        // sine is negated: pi / 2 becomes (0, -1). The first sample of an edge decides its normal,
        // and later ones are only added to its list.
        visible.normal = math::Vector2(std::cos(angle), -std::sin(angle));
        visible.points.push_back(&sample);
        visible.linkId = edge.link;
        visible.firstVertex = edge.point1;
        visible.secondVertex = edge.point2;
        edgeOfModelEdge[e] = set.mEdges.size();
        set.mEdges.push_back(visible);
      } else {
        set.mEdges[found->second].points.push_back(&sample);
      }
      ++count;
    }
    // Entries from count onwards may hold old data, so readers must stop at this number.
    set.mNumSamplePoints = count;
  }
}

// Updates screen points, normals and, if enabled, Jacobians of one set for the given pose without
// rendering. Which edges are visible and where the samples sit on the model remains as last
// sampled. The pose's camera tables must be up to date. A set whose flag is already set is left
// unchanged.
void VisibilityCheck::warpScreen(const boost::shared_ptr<core::State>& state, int i) {
  if (i < 0 || static_cast<size_t>(i) >= mSampleSets.size())
    throw ModelProjectionException("ERROR: Too high index for the sampled feature vector!");
  VisContourSamplePts& set = *mSampleSets[i];
  if (set.getUpdateFlag()) return;
  const bool jacobians = getParameter<bool>(computeJacobians);
  core::cvdata::Pose& pose = *state->pose();
  for (VisContourSamplePts::Edge& edge : set.mEdges) {
    for (VisContourSamplePts::CPOINT* p : edge.points)
      mWarp->warpPoint(pose, p->point, p->screenPoint, jacobians ? &p->jacobian : nullptr, mCamIdx, edge.linkId);
    math::Vector2 a, b;
    mWarp->warpPoint(pose, edge.firstVertex, a, nullptr, mCamIdx, edge.linkId);
    mWarp->warpPoint(pose, edge.secondVertex, b, nullptr, mCamIdx, edge.linkId);
    const double dx = b[0] - a[0];
    const double dy = b[1] - a[1];
    const double length = std::sqrt(dx * dx + dy * dy);
    // The normal is the projected edge direction turned by a quarter: from (0, 0) to (3, 4) it is
    // (-0.8, 0.6). An edge seen end-on projects to a single point, has no direction, and keeps its
    // previous normal instead of dividing by zero.
    if (length > 0.0) edge.normal = math::Vector2(-dy / length, dx / length);
  }
  // The set now also counts as current for sampleVisContourPoints(), which skips rendering as long
  // as all flags are set.
  set.setUpdateFlag();
}

// Draws the edge image of the last sampling into the window's framebuffer. It replaces the
// viewport and both matrices and does not restore them, so a caller must set its own projection
// again afterwards.
void VisibilityCheck::sampleContourDebugOutput() {
  mInitGuard.require<ModelProjectionException>("sampleContourDebugOutput");
  glViewport(0, 0, mInputImageWidth, mInputImageHeight);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  gluOrtho2D(-1.0, 1.0, -1.0, 1.0);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  cvprocess::GlFbo::disable();
  glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, 0);
  glUseProgram(mProgDebug);
  glDisable(GL_DEPTH_TEST);
  // The window has an ordinary colour buffer, so the floating-point clear colour is used here,
  // unlike in the stages.
  glClearColor(0.0f, 0.0f, 1.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  cvprocess::GlFbo::checkGlErrors("7.CP");
  bindTexture(GL_TEXTURE0, mEdgeTexture);
  glUniform1i(mLocDebugTexUnit0, 0);
  glPolygonMode(GL_FRONT, GL_FILL);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // The quad fills the viewport, and its texture coordinates run from 0 to 1 in the same
  // directions, so each window pixel shows the texel at the same position.
  glBegin(GL_QUADS);
  glColor4f(1.0f, 1.0f, 1.0f, 0.0f);
  glTexCoord2f(0.0f, 0.0f);
  glVertex2f(-1.0f, -1.0f);
  glTexCoord2f(1.0f, 0.0f);
  glVertex2f(1.0f, -1.0f);
  glTexCoord2f(1.0f, 1.0f);
  glVertex2f(1.0f, 1.0f);
  glTexCoord2f(0.0f, 1.0f);
  glVertex2f(-1.0f, 1.0f);
  glEnd();
  glDisable(GL_TEXTURE_2D);
  glUseProgram(0);
  cvprocess::GlFbo::checkGlErrors("8.CP");
}

}  // namespace modelprojection
}  // namespace zorvek
