#ifndef ZORVEK_MODELPROJECTION_GLSCENE_H
#define ZORVEK_MODELPROJECTION_GLSCENE_H

#include "zorvek/core/util/InitGuard.h"
#include "zorvek/core/util/ParameterContainer.h"
#include "zorvek/models/Target.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace zorvek {
namespace core {
class State;
namespace cvdata {
class Image;
class Pose;
}  // namespace cvdata
}  // namespace core
namespace models {
class ObjModel;
}
namespace input {
class ImageSensor;
}
namespace cvprocess {
class GlFbo;
class GlShaderMgr;
class GpuStdShaders;
}  // namespace cvprocess

namespace modelprojection {

// OpenGL display lists of the application's object models and the rendering of targets with
// them in the camera geometry of one sensor.
//
// Borrows the application's vector of object-model pointers (its address is kept; the vector
// and the models must outlive the scene). Owns the display lists and material textures (per
// shape id, shared by the models of one shape) and, when none was given, the shader manager
// that the GPU modules share (framebuffer objects, programs). init() with parameter 0 true
// has core::SystemManager create the OpenGL context and its window "GLSceneMainWindow" (the
// context belongs to the SystemManager and lives until process exit).
//
// Every operation issues OpenGL calls on the thread of the current context; init() must run
// before any other object that renders or builds GPU resources is constructed or initialised.
// Rendering sets the OpenGL state it needs (projection, modelview) and restores nothing;
// depth test, blending, lighting, texturing and polygon modes are the caller's.
//
// Frames: the camera frame (x right, y down, z forward) of camT becomes the OpenGL eye frame
// (y up, z backward) by negating rows 1 and 2 (getOpenGlModelViewMatrix).
class GLScene : public core::util::ParameterContainer {
public:
  // Index of a display list among the 7 lists of one link.
  enum RENDER_MODE : int {
    RENDER_POINTS = 0,          // GL_POINTS: the shape's points of the link
    RENDER_EDGES = 1,           // GL_LINES: the model edges of the link
    RENDER_FACES_MATERIAL = 2,  // faces with material colours and normals
    RENDER_FACES = 3,           // faces without material calls
    RENDER_FACES_CODED = 4,     // faces coloured by face index: red low byte, green high byte
    RENDER_TEXTURED = 5,        // faces with texture coordinates, material textures and colours
    RENDER_EDGE_FEATURES = 6    // one line per model edge with its neighbourhood as attributes
  };
  static constexpr unsigned NO_LIST = 0xFFFFFFFFu;  // an unfilled display-list slot

  // Offline parameters (read by init()).
  static constexpr unsigned construct_InitGlContext = 0;  // bool, true: create the context, build lists
  static constexpr unsigned construct_ContextFlag = 1;    // bool, true: last argument of the context creation
  static constexpr unsigned construct_WindowPosX = 2;     // int, 0
  static constexpr unsigned construct_WindowPosY = 3;     // int, 0
  static constexpr unsigned construct_WindowWidth = 4;    // int, 640 (default width of GLRenderer's framebuffer)
  static constexpr unsigned construct_WindowHeight = 5;   // int, 480 (default height of GLRenderer's framebuffer)
  static constexpr unsigned construct_WindowName = 6;     // std::string, "MainWindow" (registered, not read)

  typedef std::vector<boost::shared_ptr<core::State>> StateVector;
  typedef std::vector<models::ObjModel*> ModelVector;

  // Registers the parameters; no OpenGL calls. models is borrowed (its address is kept);
  // shaders may be null (init() then creates and owns a manager).
  GLScene(std::vector<models::ObjModel*>& models, cvprocess::GpuStdShaders* shaders = nullptr);
  // Deletes the display lists and textures (the context must be current) and an owned shader
  // manager; the models and a given shader manager are not touched.
  virtual ~GLScene();

  // clearParameterStatus(); with parameter 0 true: the SystemManager's context (created on
  // the first call, reused and made current afterwards) and prepareDisplayLists(models); then
  // a shader manager when there is none. Throws ModelProjectionException when the context
  // cannot be made (no X display, missing OpenGL extensions).
  void init() override;

  // (Re)builds the display lists and material textures of every shape of models (each shape id
  // once). Material images are uploaded flipped (v = 0 at the image's bottom row) without
  // changing the images. Needs a current context.
  void prepareDisplayLists(const std::vector<models::ObjModel*>& models);
  // Deletes every list and texture and empties both tables.
  void deleteDisplayLists();

  // Draws every target j (states[j] posed, models[j] its object model): linkIds[j] = -1 draws
  // all links, else that link. queries (may be null) holds one occlusion-query name per
  // target; target j's drawing lies inside query j. Throws ModelProjectionException when the
  // sizes of states, models and linkIds differ, a link index is out of range or a shape has no
  // display lists.
  void renderScene(const StateVector& states, const ModelVector& models, RENDER_MODE mode, int cam,
                   std::vector<int>& linkIds, unsigned* queries = nullptr);
  // Same with every target's active state of the partition and its object model.
  void renderScene(const models::TargetPtrVector& targets, size_t partition, RENDER_MODE mode, int cam,
                   std::vector<int>& linkIds, unsigned* queries = nullptr);
  // One link of one target; targetIndex goes to the fog coordinate.
  void renderSingleObject(const core::State* state, const models::ObjModel* model, RENDER_MODE mode,
                          int targetIndex, int cam, int link);
  // Calls list (shapeId, link, mode) with the current modelview; glFogCoordf(targetIndex)
  // first, and in mode RENDER_TEXTURED the shape's first texture bound. Throws
  // ModelProjectionException for a shape or link without lists.
  void renderObjectHelper(RENDER_MODE mode, size_t shapeId, int targetIndex, int link);

  // Viewport (0, 0, w, h) of the sensor and the projection of its camera, fitted in depth to
  // the drawn links (linkIds as in renderScene); leaves the matrix mode at GL_PROJECTION.
  // The camera model's pixel position (x, y) (pixel centres at integers, as in OpenCV) maps to
  // window position (x + 0.5, h - y - 0.5), the centre of that pixel in OpenGL's window
  // coordinates, for every sensor: a point the camera model projects onto pixel (i, j) is drawn
  // into image pixel (i, j), and a filled shape covers the pixels whose centres it contains.
  // Image-plane targets: orthographic in pixels about the principal point, depth +-(rmax + 0.1).
  // 3-D targets: the frustum of the sensor's fx, fy, cx, cy, near and far planes about the
  // links' circumscribed spheres (near kept positive, see the source), sheared by the sensor's
  // skew.
  // Throws ModelProjectionException "ERROR: state and object model vectors have different
  // size!" and "ERROR: targets are of different pose classes!" (image-plane and 3-D mixed).
  void setOpenGlProjection(const StateVector& states, const ModelVector& models, const input::ImageSensor& sensor,
                           int cam, std::vector<int>& linkIds) const;
  void setOpenGlProjection(const models::TargetPtrVector& targets, size_t partition, const input::ImageSensor& sensor,
                           int cam, std::vector<int>& linkIds) const;

  // out (16 values, column-major) = camT(cam, link) with rows 1 and 2 negated and the last row
  // (0, 0, 0, 1). The pose must have been through Warp::warpUpdate for cam.
  void getOpenGlModelViewMatrix(const core::cvdata::Pose& pose, double* out, int cam, int link) const;

  // The shader manager's framebuffer object (name, index); "_ENFORCE_NEW_" gives a new one.
  // Owned by the shader manager. Throws ModelProjectionException before init().
  cvprocess::GlFbo* getGlFbo(const std::string& name, int index);
  // The shader manager (owned by the scene or by the application); null before init() when
  // none was given.
  cvprocess::GlShaderMgr* getGlShaderMgr();

  // Display-list name of (shape id, link, mode), NO_LIST when there is none.
  unsigned getDisplayList(size_t shapeId, int link, RENDER_MODE mode) const;
  // Number of entries of the display-list table (largest shape id + 1 after prepareDisplayLists).
  size_t displayListTableSize() const { return mDisplayLists.size(); }
  // OpenGL texture names of the shape's material images (name-sorted material order).
  const std::vector<unsigned>& getTextures(size_t shapeId) const;

private:
  GLScene(const GLScene&) = delete;
  GLScene& operator=(const GLScene&) = delete;

  void prepareShapeTextures(size_t shapeId, const models::ObjModel& model);
  void preparePointList(unsigned list, const models::ObjModel& model, unsigned link);
  void prepareEdgeList(unsigned list, const models::ObjModel& model, unsigned link);
  void prepareFaceList(unsigned list, const models::ObjModel& model, unsigned link, RENDER_MODE mode);
  void prepareEdgeListWithEdgeFeatures(unsigned list, const models::ObjModel& model, unsigned link);

  std::vector<models::ObjModel*>* mModels;
  std::vector<std::vector<std::vector<unsigned>>> mDisplayLists;  // [shape id][link][mode]
  std::vector<std::vector<unsigned>> mTextures;                   // [shape id]
  cvprocess::GpuStdShaders* mShaders;
  core::cvdata::Image* mTextureImage;  // material image being uploaded
  bool mListsExist;
  bool mOwnsShaders;
  core::util::InitGuard mInitGuard{"GLScene"};
};

}  // namespace modelprojection
}  // namespace zorvek

#endif
