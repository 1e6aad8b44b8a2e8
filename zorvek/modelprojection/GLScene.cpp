/*
 * Compiles the shapes of object models into OpenGL display lists, one for each shape, link and
 * render mode, and replays them under a projection and modelview taken from the camera and the
 * poses. The lists and textures sit in tables indexed by shape id, which the drawing methods only
 * read, so prepareDisplayLists() has to run first, either through init() or by a direct call with
 * a current context. A frame is drawn by setOpenGlProjection() followed by renderScene() or
 * renderSingleObject(). Lists freeze vertices, materials and texture names, so a changed model
 * shows up only after they are rebuilt.
 */
#include "zorvek/modelprojection/GLScene.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/util/SystemManager.h"
#include "zorvek/cvprocess/GpuStdShaders.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modelprojection/ModelProjectionException.h"
#include "zorvek/models/ObjModel.h"

#include <GL/glew.h>
#include <GL/glu.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iostream>
#include <string>

namespace zorvek {
namespace modelprojection {

using core::cvdata::ShapeAppearance;

namespace {

// Sets both the number of list slots per link and the upper bound in getDisplayList(). A
// RENDER_MODE value is used directly as the slot index, so a mode with a value of 7 or more would
// need this raised and a case in prepareDisplayLists().
const int kModes = 7;
// The depth margin of the projection: 0.1 in single precision, as the scene has always used.
const double kDepthMargin = static_cast<double>(0.1f);

// A null model and a model without a shape give the same null result, so callers need a single
// test for both.
const ShapeAppearance* shapeOf(const models::ObjModel* model) {
  return model ? model->getShapeApp() : nullptr;
}

// The homogeneous coordinate is handed to OpenGL as it is, without dividing by it first.
void vertex(const math::Vector4& p) { glVertex4d(p[0], p[1], p[2], p[3]); }

void multiTexCoord(GLenum unit, const math::Vector4& p) { glMultiTexCoord4d(unit, p[0], p[1], p[2], p[3]); }

// The 2D bit decides alone: a pose type that carries both the 2D and the 3D bit counts as image
// plane here and is excluded by is3D(), so no pose falls into both classes.
bool isImagePlane(const core::cvdata::Pose& pose) {
  return (pose.type() & core::cvdata::CvData::POSE_2D_BIT) != 0;
}

bool is3D(const core::cvdata::Pose& pose) {
  return (pose.type() & core::cvdata::CvData::POSE_2D_BIT) == 0 &&
         (pose.type() & core::cvdata::CvData::POSE_3D_BIT) != 0;
}

// op names the scene operation in the messages.
void checkSizes(const GLScene::StateVector& states, const GLScene::ModelVector& models, const std::vector<int>& linkIds,
                const char* op) {
  if (states.size() != models.size())
    throw ModelProjectionException("ERROR: state and object model vectors have different size!");
  if (linkIds.size() != states.size())
    throw ModelProjectionException(std::string("GLScene::") + op + "(): " + std::to_string(linkIds.size()) +
                                   " link ids for " + std::to_string(states.size()) + " targets");
  // Later loops dereference the state, pose and model of each target without testing them again,
  // so a null must be stopped here. For a pose with 3 links the accepted link ids are -1, 0, 1 and
  // 2.
  for (size_t j = 0; j < states.size(); ++j) {
    if (!states[j] || !states[j]->pose() || !models[j])
      throw ModelProjectionException(std::string("GLScene::") + op + "(): the state, pose or object model of target " +
                                     std::to_string(j) + " is null");
    if (linkIds[j] < -1 || (linkIds[j] >= 0 && static_cast<unsigned>(linkIds[j]) >= states[j]->pose()->links()))
      throw ModelProjectionException(std::string("GLScene::") + op + "(): link id " + std::to_string(linkIds[j]) +
                                     " of target " + std::to_string(j) + " outside its pose's " +
                                     std::to_string(states[j]->pose()->links()) + " links");
  }
}

// The links drawn for target j: all of the pose when linkIds[j] is -1, else that one.
std::vector<int> drawnLinks(const core::State& state, int linkId) {
  std::vector<int> links;
  if (linkId >= 0) {
    links.push_back(linkId);
  } else {
    for (unsigned k = 0; k < state.pose()->links(); ++k) links.push_back(static_cast<int>(k));
  }
  return links;
}

// Keeps the order of the targets, so index j means the same target in states, models and the
// caller's linkIds. A null target is rejected here because it is dereferenced at once; a null
// active state or model passes through and is caught by checkSizes() in the overload that gets the
// vectors.
void activeStatesAndModels(const models::TargetPtrVector& targets, size_t partition, GLScene::StateVector& states,
                           GLScene::ModelVector& models, const char* op) {
  states.clear();
  models.clear();
  for (const auto& target : targets) {
    if (!target) throw ModelProjectionException(std::string("GLScene::") + op + "(): a target is null");
    states.push_back(target->activeState(partition));
    models.push_back(target->objModel());
  }
}

}  // namespace

// Keeps a pointer to the caller's model vector, not a copy, and init() reads it later, so the
// vector must outlive that call. The parameters registered here are defaults that init() reads, so
// changes made before init() take effect. A null shaders argument makes init() create a manager.
GLScene::GLScene(std::vector<models::ObjModel*>& models, cvprocess::GpuStdShaders* shaders)
    : mModels(&models), mShaders(shaders), mTextureImage(nullptr), mListsExist(false), mOwnsShaders(false) {
  addParameter<bool>(construct_InitGlContext, true);
  addParameter<bool>(construct_ContextFlag, true);
  addParameter<int>(construct_WindowPosX, 0);
  addParameter<int>(construct_WindowPosY, 0);
  addParameter<int>(construct_WindowWidth, 640);
  addParameter<int>(construct_WindowHeight, 480);
  addParameter<std::string>(construct_WindowName, "MainWindow");
}

// Deleting lists and textures issues OpenGL calls, which need a current context; without one they
// are skipped. The shader manager is deleted only if init() created it, since one passed to the
// constructor belongs to the caller.
GLScene::~GLScene() {
  if (mListsExist && core::SystemManager::hasCurrentContext()) deleteDisplayLists();
  if (mOwnsShaders) delete mShaders;
}

void GLScene::init() {
  // The guard is dropped first and set again only at the very end, so an init() that throws
  // halfway leaves getGlFbo() refusing to work instead of using a half-prepared scene.
  mInitGuard.invalidate();
  clearParameterStatus();
  // With this parameter false, neither a context nor any display list is created. The caller then
  // has to make its own context current and call prepareDisplayLists() before drawing.
  if (getParameter<bool>(construct_InitGlContext)) {
    try {
      core::SystemManager::instance()->initOpenGLContext(
          getParameter<int>(construct_WindowWidth), getParameter<int>(construct_WindowHeight),
          getParameter<int>(construct_WindowPosX), getParameter<int>(construct_WindowPosY), "GLSceneMainWindow",
          getParameter<bool>(construct_ContextFlag));
    } catch (const core::Exception& e) {
      throw ModelProjectionException(e.whatString());
    }
    prepareDisplayLists(*mModels);
  }
  // A second init() keeps the manager (and the programs and framebuffers the modules hold).
  if (mShaders == nullptr) {
    mShaders = new cvprocess::GpuStdShaders(false);
    mOwnsShaders = true;
  }
  mInitGuard.markReady();
}

void GLScene::prepareDisplayLists(const std::vector<models::ObjModel*>& models) {
  if (!core::SystemManager::hasCurrentContext())
    throw ModelProjectionException("GLScene::prepareDisplayLists(): no current OpenGL context");
  // The old lists and textures go before the tables are reassigned, because the tables hold the
  // only list of their names and overwriting them first would leak the OpenGL objects.
  if (mListsExist) deleteDisplayLists();

  size_t tableSize = 0;
  for (const models::ObjModel* model : models)
    if (const ShapeAppearance* shape = shapeOf(model))
      tableSize = std::max(tableSize, static_cast<size_t>(shape->getShapeId()) + 1);
  // The tables are indexed by shape id, not by position in models. Shape ids 2 and 5 give a size
  // of 6, where entries 0, 1, 3 and 4 stay empty and getDisplayList() answers NO_LIST for them.
  mDisplayLists.assign(tableSize, std::vector<std::vector<unsigned>>());
  mTextures.assign(tableSize, std::vector<unsigned>());

  // Models that share a shape id share its lists: each shape is built once.
  std::vector<bool> built(tableSize, false);
  for (const models::ObjModel* model : models) {
    const ShapeAppearance* shape = shapeOf(model);
    if (shape == nullptr) continue;
    const size_t id = shape->getShapeId();
    if (built[id]) continue;
    built[id] = true;

    // Textures first, once per shape, so that every link's textured list binds the same names.
    prepareShapeTextures(id, *model);
    const unsigned links = shape->links();
    // The number of links comes from the shape, while drawing takes link numbers from the pose. If
    // a pose has more links than its shape, getDisplayList() returns NO_LIST and the render
    // methods throw.
    mDisplayLists[id].assign(links, std::vector<unsigned>(kModes, NO_LIST));
    for (unsigned link = 0; link < links; ++link) {
      std::vector<unsigned>& slots = mDisplayLists[id][link];
      for (int mode = 0; mode < kModes; ++mode) {
        const unsigned list = glGenLists(1);
        switch (mode) {
          case RENDER_POINTS: preparePointList(list, *model, link); break;
          case RENDER_EDGES: prepareEdgeList(list, *model, link); break;
          case RENDER_EDGE_FEATURES: prepareEdgeListWithEdgeFeatures(list, *model, link); break;
          default: prepareFaceList(list, *model, link, static_cast<RENDER_MODE>(mode)); break;
        }
        slots[mode] = list;
      }
    }
  }
  mListsExist = true;
}

// Writes the new texture name into each material that has an image, although the model is passed
// as const. prepareFaceList() later compiles that name into the textured lists, so this must run
// before them.
void GLScene::prepareShapeTextures(size_t shapeId, const models::ObjModel& model) {
  ShapeAppearance& shape = *model.getShapeApp();
  mTextures[shapeId].clear();
  for (auto& entry : shape.materials()) {
    ShapeAppearance::Material& material = entry.second;
    if (!material.image || material.image->width() == 0) continue;
    // Uploaded bottom row first (texture v = 0 is the image's bottom row); the material's own
    // image stays as it is.
    core::cvdata::Image flipped(*material.image);
    // The code relies on this matrix sharing the pixels of flipped: cv::flip keeps a destination
    // whose size and type already match, so the mirrored rows land in flipped itself, which is
    // what gets uploaded.
    cv::Mat flippedView = flipped.mat();
    cv::flip(material.image->mat(), flippedView, 0);
    // The member points at a local image that dies at the end of this loop pass, so it is reset to
    // null on the throwing path as well as after the upload.
    mTextureImage = &flipped;
    unsigned format = 0, type = 0;
    try {
      format = core::cvdata::TextureGpu::getTexChannelSeqByGivenImage(flipped);
      type = core::cvdata::TextureGpu::getTexDataTypeByGivenImage(flipped);
    } catch (const core::Exception& e) {
      mTextureImage = nullptr;
      throw ModelProjectionException(e.whatString());
    }
    GLuint tex = 0;
    glGenTextures(1, &tex);
    mTextures[shapeId].push_back(tex);
    material.textureId = tex;
    glBindTexture(GL_TEXTURE_2D, tex);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);  // Image rows are padded to 4 bytes
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Only level 0 is uploaded. OpenGL's default minification filter expects mipmaps and would
    // leave the texture incomplete, so a filter without them has to be set.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
    // The internal format 3 asks for three colour components, so an alpha channel in the image is
    // not kept. OpenGL copies the pixels during the call, which is why flipped may be destroyed
    // afterwards.
    glTexImage2D(GL_TEXTURE_2D, 0, 3, mTextureImage->width(), mTextureImage->height(), 0, format, type,
                 mTextureImage->imageBuffer());
    mTextureImage = nullptr;
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

void GLScene::preparePointList(unsigned list, const models::ObjModel& model, unsigned link) {
  const ShapeAppearance& shape = *model.getShapeApp();
  glNewList(list, GL_COMPILE);
  glBegin(GL_POINTS);
  for (const ShapeAppearance::Point& p : shape.points())
    if (p.link == link) vertex(p.point);
  glEnd();
  glEndList();
}

void GLScene::prepareEdgeList(unsigned list, const models::ObjModel& model, unsigned link) {
  const ShapeAppearance& shape = *model.getShapeApp();
  glNewList(list, GL_COMPILE);
  glBegin(GL_LINES);
  for (const ShapeAppearance::Edge& e : shape.edges()) {
    if (e.link != link) continue;
    vertex(e.point1);
    vertex(e.point2);
  }
  glEnd();
  glEndList();
}

// Serves the filled modes, which differ only in the state recorded between the vertices. The faces
// of one link are picked out of the whole shape, so k stays an index into the shape's full face
// list.
void GLScene::prepareFaceList(unsigned list, const models::ObjModel& model, unsigned link, RENDER_MODE mode) {
  const ShapeAppearance& shape = *model.getShapeApp();
  glNewList(list, GL_COMPILE);
  const std::vector<ShapeAppearance::FacePtr>& faces = shape.faces();
  for (size_t k = 0; k < faces.size(); ++k) {
    const ShapeAppearance::Face& face = *faces[k];
    if (face.link != link) continue;
    const ShapeAppearance::Material* material = face.material;
    if (mode == RENDER_FACES_MATERIAL && material) {
      glMaterialfv(GL_FRONT, GL_AMBIENT, material->ambient);
      glMaterialfv(GL_FRONT, GL_DIFFUSE, material->diffuse);
    }
    // Bound before glBegin because OpenGL does not allow glBindTexture between glBegin and glEnd,
    // whereas glColor, glNormal and glMaterial are allowed there.
    if (mode == RENDER_TEXTURED && material) glBindTexture(GL_TEXTURE_2D, material->textureId);
    glBegin(GL_POLYGON);
    // Since k counts over the whole shape, faces of different links get different codes. Face 300
    // is drawn with red 300 & 255 = 44 and green 300 >> 8 = 1, and reads back as 44 + 256 * 1.
    // Lighting, blending or smoothing would alter the code.
    if (mode == RENDER_FACES_CODED) {
      // Face index k of the whole shape: red = low byte, green = high byte (wraps above 65535).
      glColor4ub(static_cast<GLubyte>(k & 255), static_cast<GLubyte>((k >> 8) & 255), 0, 0);
    }
    glNormal3d(face.normal[0], face.normal[1], face.normal[2]);
    if (mode == RENDER_TEXTURED && material) {
      glMaterialfv(GL_FRONT, GL_AMBIENT, material->ambient);
      glMaterialfv(GL_FRONT, GL_DIFFUSE, material->diffuse);
    }
    // Only the first point of each edge is sent, and GL_POLYGON closes the outline. The edges must
    // therefore be stored in order around the face, each starting where the previous one ends:
    // a-b, b-c, c-a gives the vertices a, b, c.
    for (const ShapeAppearance::Edge& e : face.edges) {
      if (mode == RENDER_TEXTURED) glTexCoord2d(e.texCoord1[0], e.texCoord1[1]);
      vertex(e.point1);
    }
    glEnd();
  }
  glEndList();
}

// Records each edge with its neighbourhood in the texture coordinates: the other end point, one
// further vertex from each adjoining face, and both face normals. A vertex shader can thus judge
// the edge, for instance as a contour, without access to the mesh.
void GLScene::prepareEdgeListWithEdgeFeatures(unsigned list, const models::ObjModel& model, unsigned link) {
  const ShapeAppearance& shape = *model.getShapeApp();
  const std::vector<ShapeAppearance::FacePtr>& faces = shape.faces();
  const std::vector<ShapeAppearance::Edge>& edges = shape.edges();
  const math::Vector4 zero(0.0, 0.0, 0.0, 0.0);
  glNewList(list, GL_COMPILE);
  glBegin(GL_LINES);
  for (size_t i = 0; i < edges.size(); ++i) {
    const ShapeAppearance::EdgeReferredByFace& refs = shape.edgeReferredByFace()[i];
    assert(!refs.empty() && "GLScene::prepareEdgeListWithEdgeFeatures(): edge must be at least part of one polygon!");
    // Each reference is a pair of face index and position of the edge within that face. The first
    // one defines face A, and the link of face A decides which list the edge goes into. Edges with
    // a nonzero flag are left out.
    const unsigned f1 = refs[0].first, p1 = refs[0].second;
    const ShapeAppearance::Face& faceA = *faces[f1];
    if (faceA.link != link || edges[i].flag != 0) continue;

    const size_t nA = faceA.edges.size();
    const math::Vector4& e0 = faceA.edges[p1].point1;
    const math::Vector4& e1 = faceA.edges[p1].point2;
    // The index wraps backwards: in a face of 4 edges with p1 = 0 the previous edge is number 3,
    // running from v3 to v0, and its first point v3 is taken.
    const math::Vector4& vp = faceA.edges[p1 == 0 ? nA - 1 : p1 - 1].point1;  // face vertex before E0
    math::Vector4 vq = e0;   // boundary edge: no second face
    math::Vector4 nB = zero;
    if (refs.size() > 1) {
      if (refs.size() > 2)
        std::cout << "Warning: GLScene::prepareEdgeListWithEdgeFeatures(), an edge is referenced by > 2 polygons. "
                     "Handling currently not implemented!"
                  << std::endl;
      // The first other face; references that all name face A leave the edge a boundary edge.
      for (size_t r = 1; r < refs.size(); ++r) {
        if (refs[r].first == f1) continue;
        const ShapeAppearance::Face& faceB = *faces[refs[r].first];
        // Wraps forwards: if the shared edge is number 2 of a triangle, running from v2 to v0, the
        // next one is (2 + 1) % 3 = 0, from v0 to v1, and its end v1 is the corner of B opposite
        // the shared edge.
        const size_t next = (refs[r].second + 1) % faceB.edges.size();
        vq = faceB.edges[next].point2;  // the vertex of B after the shared edge
        nB = faceB.normal;
        break;
      }
    }
    // Both vertices of the line are sent at e0 with the same data and differ only in k, 0 or 1, in
    // unit 7. A shader has to use k to place the second one at e1; without it the line has no
    // length.
    for (int k = 0; k < 2; ++k) {
      multiTexCoord(GL_TEXTURE1, e1);
      multiTexCoord(GL_TEXTURE2, vp);
      multiTexCoord(GL_TEXTURE3, vq);
      multiTexCoord(GL_TEXTURE4, faceA.normal);
      multiTexCoord(GL_TEXTURE5, nB);
      // The id comes from the position in the shape's full edge list, so it is unique across links
      // and skipped edges leave gaps. The current texture coordinates must be set before vertex(),
      // which emits them with the point.
      glMultiTexCoord2i(GL_TEXTURE7, k, static_cast<GLint>(i + 1));  // edge ids start at 1
      vertex(e0);
    }
  }
  glEnd();
  glEndList();
}

// Clears the tables together with the OpenGL objects, so that getDisplayList() answers NO_LIST
// afterwards instead of a deleted name. Needs a current context, which both callers shown here
// check.
void GLScene::deleteDisplayLists() {
  for (auto& shapeLists : mDisplayLists)
    for (auto& linkLists : shapeLists)
      for (unsigned list : linkLists)
        if (list != NO_LIST) glDeleteLists(list, 1);
  for (auto& textures : mTextures)
    if (!textures.empty()) glDeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
  mDisplayLists.clear();
  mTextures.clear();
  mListsExist = false;
}

// The range checks let callers ask about any shape, link or mode: everything outside the tables
// gives NO_LIST, which the render methods turn into an exception.
unsigned GLScene::getDisplayList(size_t shapeId, int link, RENDER_MODE mode) const {
  if (shapeId >= mDisplayLists.size() || link < 0 || static_cast<size_t>(link) >= mDisplayLists[shapeId].size() ||
      mode < 0 || mode >= kModes)
    return NO_LIST;
  return mDisplayLists[shapeId][static_cast<size_t>(link)][mode];
}

const std::vector<unsigned>& GLScene::getTextures(size_t shapeId) const {
  // Static, so that the reference returned for an unknown shape id stays valid. A reference into
  // mTextures lasts only until the lists are deleted or rebuilt.
  static const std::vector<unsigned> none;
  return shapeId < mTextures.size() ? mTextures[shapeId] : none;
}

// Leaves the projection untouched, so setOpenGlProjection() must have been called for the same
// camera. The modelview matrix is overwritten and not restored. A non-null queries must hold one
// query name per target.
void GLScene::renderScene(const StateVector& states, const ModelVector& models, RENDER_MODE mode, int cam,
                          std::vector<int>& linkIds, unsigned* queries) {
  glMatrixMode(GL_MODELVIEW);
  checkSizes(states, models, linkIds, "renderScene");
  // Everything is checked before the first draw, so that no occlusion query is left open.
  for (size_t j = 0; j < states.size(); ++j) {
    const ShapeAppearance* shape = shapeOf(models[j]);
    for (int k : drawnLinks(*states[j], linkIds[j]))
      if (shape == nullptr || getDisplayList(shape->getShapeId(), k, mode) == NO_LIST)
        throw ModelProjectionException("GLScene::renderScene(): no display list of mode " + std::to_string(mode) +
                                       " for link " + std::to_string(k) + " of target " + std::to_string(j));
  }
  double modelView[16];
  for (size_t j = 0; j < states.size(); ++j) {
    const core::cvdata::Pose& pose = *states[j]->pose();
    const size_t shapeId = models[j]->getShapeApp()->getShapeId();
    // One query spans all drawn links of the target, so its result is the target's total of
    // samples that passed, with samples of overlapping links counted as the depth test lets them
    // through.
    if (queries) glBeginQueryARB(GL_SAMPLES_PASSED_ARB, queries[j]);
    for (int k : drawnLinks(*states[j], linkIds[j])) {
      getOpenGlModelViewMatrix(pose, modelView, cam, k);
      glLoadMatrixd(modelView);
      renderObjectHelper(mode, shapeId, static_cast<int>(j), k);
    }
    if (queries) glEndQueryARB(GL_SAMPLES_PASSED_ARB);
  }
}

void GLScene::renderScene(const models::TargetPtrVector& targets, size_t partition, RENDER_MODE mode, int cam,
                          std::vector<int>& linkIds, unsigned* queries) {
  StateVector states;
  ModelVector models;
  activeStatesAndModels(targets, partition, states, models, "renderScene");
  renderScene(states, models, mode, cam, linkIds, queries);
}

void GLScene::renderSingleObject(const core::State* state, const models::ObjModel* model, RENDER_MODE mode,
                                 int targetIndex, int cam, int link) {
  // Unlike the linkIds of renderScene(), the link here has to name one link: -1 is rejected
  // instead of meaning all links.
  if (!state || !state->pose() || !shapeOf(model))
    throw ModelProjectionException("GLScene::renderSingleObject(): the state, pose or object model is null");
  if (link < 0 || static_cast<unsigned>(link) >= state->pose()->links())
    throw ModelProjectionException("GLScene::renderSingleObject(): link " + std::to_string(link) +
                                   " outside the pose's " + std::to_string(state->pose()->links()) + " links");
  const size_t shapeId = model->getShapeApp()->getShapeId();
  if (getDisplayList(shapeId, link, mode) == NO_LIST)
    throw ModelProjectionException("GLScene::renderSingleObject(): no display list of mode " + std::to_string(mode) +
                                   " for link " + std::to_string(link) + " of shape " + std::to_string(shapeId));
  double modelView[16];
  getOpenGlModelViewMatrix(*state->pose(), modelView, cam, link);
  glMatrixMode(GL_MODELVIEW);
  glLoadMatrixd(modelView);
  renderObjectHelper(mode, shapeId, targetIndex, link);
}

void GLScene::renderObjectHelper(RENDER_MODE mode, size_t shapeId, int targetIndex, int link) {
  const unsigned list = getDisplayList(shapeId, link, mode);
  if (list == NO_LIST)
    throw ModelProjectionException("GLScene::renderObjectHelper(): no display list of mode " + std::to_string(mode) +
                                   " for link " + std::to_string(link) + " of shape " + std::to_string(shapeId));
  // Gives textured faces without a material the shape's first texture until the list binds
  // another. Faces with a material bind their own inside the list.
  if (mode == RENDER_TEXTURED && !mTextures[shapeId].empty()) glBindTexture(GL_TEXTURE_2D, mTextures[shapeId][0]);
  // The lists set no fog coordinate themselves, so the value set here stays current for each
  // vertex of the list.
  glFogCoordf(static_cast<float>(targetIndex));  // the shaders read the target index here
  glCallList(list);
}

void GLScene::setOpenGlProjection(const StateVector& states, const ModelVector& models,
                                  const input::ImageSensor& sensor, int cam, std::vector<int>& linkIds) const {
  if (states.size() != models.size())
    throw ModelProjectionException("ERROR: state and object model vectors have different size!");
  checkSizes(states, models, linkIds, "setOpenGlProjection");
  // The two pose classes need different projections, orthographic or perspective, and there is a
  // single projection matrix, so they cannot be mixed in one call.
  bool anyImagePlane = false, any3D = false;
  for (const auto& s : states) {
    anyImagePlane = anyImagePlane || isImagePlane(*s->pose());
    any3D = any3D || is3D(*s->pose());
  }
  if (anyImagePlane && any3D) throw ModelProjectionException("ERROR: targets are of different pose classes!");
  for (size_t j = 0; j < models.size(); ++j)
    if (!shapeOf(models[j]))
      throw ModelProjectionException("GLScene::setOpenGlProjection(): the object model of target " + std::to_string(j) +
                                     " has no shape");

  int w = 0, h = 0;
  sensor.projectionLayerSize(w, h);
  // The viewport is set along with the projection and neither is restored. The matrix mode also
  // stays at GL_PROJECTION; the render methods switch to GL_MODELVIEW themselves.
  glViewport(0, 0, w, h);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  // The window edges in the camera model's pixel positions: pixel (x, y) has its centre at
  // window (x + 0.5, h - y - 0.5), so the window spans x in [-0.5, w - 0.5] and y likewise;
  // relative to the principal point, left and right are -(cx + 0.5) and w - cx - 0.5, top and
  // bottom cy + 0.5 and -(h - cy - 0.5) (the eye frame's y points up).
  const math::SquareMatrix& K = sensor.k_3x3();
  const double fx = K(0, 0), fy = K(1, 1), cx = K(0, 2), cy = K(1, 2);
  // For a 640 by 480 image with cx = 320 and cy = 240 this gives left -320.5, right 319.5, top
  // 240.5 and bottom -239.5. The extents remain exactly 640 and 480, so one unit is one pixel.
  const double left = -(cx + 0.5), right = w - cx - 0.5, top = cy + 0.5, bottom = -(h - cy - 0.5);

  if (anyImagePlane) {
    // The depth range is symmetric around 0 and sized by the largest link: a radius of 30 gives
    // -30.1 to 30.1, so a link centred at depth 0 is not clipped however it is rotated.
    double rmax = 0.0;
    for (size_t j = 0; j < states.size(); ++j)
      for (int k : drawnLinks(*states[j], linkIds[j]))
        rmax = std::max(rmax, models[j]->getShapeApp()->getCircumCircleRadius(k));
    // The image-plane camera model adds the principal point to camera-frame pixels: u = X + cx.
    glOrtho(left, right, bottom, top, -(rmax + kDepthMargin), rmax + kDepthMargin);
    return;
  }

  // Near and far planes enclose every drawn link's circumscribed sphere.
  double zNear = 65000.0, zFar = 0.0;
  for (size_t j = 0; j < states.size(); ++j)
    for (int k : drawnLinks(*states[j], linkIds[j])) {
      // A link at depth 500 with radius 50 asks for near 449.9 and far 550.1. Taking the minimum
      // and maximum over the links keeps the range tight, which preserves depth buffer precision.
      const double d = states[j]->pose()->getCamTDepth(static_cast<size_t>(cam), static_cast<size_t>(k));
      const double r = models[j]->getShapeApp()->getCircumCircleRadius(k);
      zNear = std::min(zNear, d - r - kDepthMargin);
      zFar = std::max(zFar, d + r + kDepthMargin);
    }
  // A perspective projection needs 0 < near < far: with near <= 0 points behind the camera
  // would be projected in front of it. Links wholly behind the camera (or none) draw nothing
  // under any valid frustum; a sphere around the camera gets a near plane of far / 1000.
  if (zFar <= 0.0) {
    zNear = 1.0;
    zFar = 2.0;
  } else if (zNear <= 0.0) {
    // With depth 20 and radius 50 the loop gives near -30.1 and far 70.1, so near becomes 0.0701.
    // Parts of the link closer than that are clipped.
    zNear = zFar * 1e-3;
  }
  // The pinhole u = fx X / Z + cx, v = fy Y / Z + cy: on the near plane the window edges lie
  // at (edge in pixels) * near / focal length.
  glFrustum(left * zNear / fx, right * zNear / fx, bottom * zNear / fy, top * zNear / fy, zNear, zFar);
  // Skew s adds s Y / Z to u: eye-frame x moves by -(s / fx) y_eye (the eye frame's y is -Y).
  const double skew = K(0, 1);
  if (skew != 0.0) {
    // OpenGL stores matrices by column, so element 4 is row 0, column 1: the share of y added to
    // x. Being multiplied after glFrustum, the shear acts on eye coordinates before the projection
    // does.
    const double shear[16] = {1, 0, 0, 0, -skew / fx, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    glMultMatrixd(shear);
  }
}

void GLScene::setOpenGlProjection(const models::TargetPtrVector& targets, size_t partition,
                                  const input::ImageSensor& sensor, int cam, std::vector<int>& linkIds) const {
  StateVector states;
  ModelVector models;
  activeStatesAndModels(targets, partition, states, models, "setOpenGlProjection");
  setOpenGlProjection(states, models, sensor, cam, linkIds);
}

// Fills all 16 values of out in OpenGL's column order, with the translation in elements 12 to 14.
// A camera-frame point (10, 20, 500) ends up at (10, -20, -500), in front of an OpenGL eye that
// looks along negative z. Negating two axes is a half turn about x, so face orientation is kept.
void GLScene::getOpenGlModelViewMatrix(const core::cvdata::Pose& pose, double* out, int cam, int link) const {
  const auto v = pose.getCamT(static_cast<size_t>(cam), static_cast<size_t>(link));
  // Camera frame (x right, y down, z forward) to the OpenGL eye frame: rows 1 and 2 negated.
  for (int c = 0; c < 4; ++c) {
    out[4 * c] = v[4 * c];
    out[4 * c + 1] = -v[4 * c + 1];
    out[4 * c + 2] = -v[4 * c + 2];
  }
  out[3] = out[7] = out[11] = 0.0;
  out[15] = 1.0;
}

cvprocess::GlFbo* GLScene::getGlFbo(const std::string& name, int index) {
  // Throws unless init() has completed, which also ensures that mShaders is set before it is used
  // below.
  mInitGuard.require<ModelProjectionException>("getGlFbo");
  try {
    return mShaders->getGlFbo(name, index);
  } catch (const core::Exception& e) {
    throw ModelProjectionException(e.whatString());
  }
}

// Has no init() check: when the constructor was given no manager, this returns null until init()
// has created one.
cvprocess::GlShaderMgr* GLScene::getGlShaderMgr() { return mShaders; }

}  // namespace modelprojection
}  // namespace zorvek
