#ifndef ZORVEK_MODELPROJECTION_VISIBILITYCHECK_H
#define ZORVEK_MODELPROJECTION_VISIBILITYCHECK_H

#include "zorvek/core/cvdata/features/VisContourSamplePts.h"
#include "zorvek/core/util/InitGuard.h"
#include "zorvek/core/util/ParameterContainer.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zorvek {
namespace core {
class State;
}
namespace models {
class ObjModel;
}
namespace cvprocess {
class GlFbo;
class GlShaderMgr;
}  // namespace cvprocess

namespace modelprojection {

class GLScene;
class Warp;

// Visible feature edges (creases, contours, boundary edges) of all targets of one camera and
// samples placed evenly on their visible parts, found on the GPU in five shader passes; one
// VisContourSamplePts per target (index = position in the state vector).
//
// Borrows the scene, the warp and the models (copies the pointer vector); owns its sample sets,
// its read-back buffer and its occlusion queries. The framebuffer object, its textures and the
// programs belong to the scene's shader manager (programs are shared by all instances).
// Every operation except warpScreen, getContourData and invalidateVisContourPoints issues
// OpenGL calls on the thread of the current context, after GLScene::init(). The poses must
// have been through Warp::warpUpdate for the camera before sampling or warpScreen.
//
// Limits: at most 199 targets per sampling, construct_MaxSamplePointsPerTarget samples per
// target (not more than the image width), 124 per edge; all edges of all targets must fit into
// width x (height - 1) slots. Errors throw ModelProjectionException; the sets then keep their
// contents.
class VisibilityCheck : public core::util::ParameterContainer {
public:
  // Edge counts of one shape.
  struct ShapeData_t {
    size_t numberOfLinks;
    size_t numberOfEdges;
    std::vector<size_t> numberOfEdgesPerLink;
    size_t maxEdgesPerFace;
    ShapeData_t()
        : numberOfLinks(std::numeric_limits<size_t>::max()), numberOfEdges(0), maxEdgesPerFace(0) {}
  };

  typedef std::vector<boost::shared_ptr<core::State>> StateVector;
  typedef std::vector<models::ObjModel*> ModelVector;
  typedef std::vector<boost::shared_ptr<core::cvdata::VisContourSamplePts>> SampleSetVector;

  // Offline parameters (read by init()).
  static const unsigned construct_ShadersFromFile = 0;          // bool, false
  static const unsigned construct_SilhouetteOnly = 1;           // bool, false
  static const unsigned construct_MaxSamplePointsPerTarget = 2; // int, 200 (<= image width)
  // Online parameters.
  static const unsigned computeJacobians = 0x10000;    // bool, false
  static const unsigned edgeSearchInterval = 0x10001;  // unsigned, 0 pixels (0 = no search)
  static const unsigned ridgeCreaseAngle = 0x10002;    // float, 120 degrees
  static const unsigned valleyCreaseAngle = 0x10003;   // float, 150 degrees

  static const int MAX_TARGETS = 200;  // shader arrays and queries; at most MAX_TARGETS - 1 sampled

  // Registers the parameters, reads the camera size of sensor cam of the warp (asserts that it
  // is positive: "Error: Input image size not set!") and copies the model vector. No OpenGL.
  // Throws ModelProjectionException for a null warp or a camera index outside its sensors. The
  // scene may be null here (a check that only re-projects), but init() refuses a null scene.
  VisibilityCheck(const ModelVector& models, Warp* warp, GLScene* scene, int cam);
  // Frees the read-back buffer, deletes the queries and the framebuffer's textures (the context
  // must be current); the framebuffer object and the programs belong to the shader manager.
  virtual ~VisibilityCheck();

  // Read-back buffer, programs, framebuffer and textures, shape data, queries. Throws
  // ModelProjectionException when the scene is null, integer textures are not supported, the
  // framebuffer is not complete, or a shader file cannot be read. A second call replaces the textures.
  void init() override;

  // The steps of init().
  void initSampleVisContourPoints(const ModelVector& models);
  void prepareSampleVisContourPointShaders();
  void prepareSampleVisContourPointFBO();
  void prepareSampleVisContourPointPerObjectModelInfo(const ModelVector& models);

  // Directory of the shader files read with construct_ShadersFromFile (the file names are
  // fixed: "featureEdgesStage1.vert" ...); empty = the working directory. Read by init(), which
  // must run again before the next sampling.
  void setShaderDirectory(const std::string& directory) {
    mShaderDirectory = directory;
    mInitGuard.invalidate();
  }

  // Samples every target (states[i] with models[i]) when any set is stale and marks all sets
  // current; draws nothing while every set is current. More states than sets: new sets are
  // created and all are resampled. Throws, before any OpenGL call, "ERROR: too many states for
  // contour sampling!" (more than 199), "ERROR: state and feature vectors must have the same
  // size!" (fewer states than sets), "ERROR: state and object model vectors must have the same
  // size!", for a model whose shape was not among the constructor's models, and before init().
  void sampleVisContourPoints(const StateVector& states, const ModelVector& models);
  // Reads the output rows back and rebuilds the sets: samples (model point, pixel position,
  // screen Jacobian when computeJacobians, link; hypotheses emptied) and edges (normal from
  // the sampled angle, end points, link). Throws the two size messages above, and for more
  // states than init() sized the read-back buffer for or, with states, before init().
  void copyContourPointDataToCpu(const StateVector& states, const ModelVector& models, SampleSetVector& sets);

  // Re-projects set i for the state (pixel positions, Jacobians when computeJacobians, edge
  // normals from the projected end points) and marks it current; a current set is left alone.
  // An edge whose end points project onto one pixel keeps its normal. Throws "ERROR: Too high
  // index for the sampled feature vector!" for i outside the sets. No OpenGL.
  void warpScreen(const boost::shared_ptr<core::State>& state, int i);

  // Marks every set stale.
  void invalidateVisContourPoints() {
    for (size_t i = 0; i < mSampleSets.size(); ++i) mSampleSets[i]->resetUpdateFlag();
  }
  // Set i (no bound check); owned by this object.
  core::cvdata::VisContourSamplePts* getContourData(int i) { return mSampleSets[i].get(); }
  size_t numberOfSampleSets() const { return mSampleSets.size(); }

  // Draws the edge texture into the window (blue background, green target pixels). Throws
  // before init().
  void sampleContourDebugOutput();

  const std::vector<ShapeData_t>& shapeData() const { return mShapeData; }

private:
  VisibilityCheck(const VisibilityCheck&) = delete;
  VisibilityCheck& operator=(const VisibilityCheck&) = delete;

  unsigned buildProgram(const char* registryName, const std::string* vertSource, const std::string& vertFile,
                        const std::string& fragSource, const std::string& fragFile, bool bindFragOut);
  std::string shaderPath(const std::string& file) const;
  void checkSampling(const StateVector& states, const ModelVector& models) const;
  // The five GPU passes of a sampling, one call per stage.
  struct CreaseCosines {
    float ridge;
    float valley;
  };
  void runStages(const StateVector& states, const ModelVector& models);
  int assignEdgeSlots(const ModelVector& models);
  CreaseCosines creaseCosines() const;
  void drawVisibleSurfaces(const StateVector& states, const ModelVector& models, std::vector<int>& linkIds);
  void drawFeatureEdges(const StateVector& states, const ModelVector& models, std::vector<int>& linkIds,
                        const CreaseCosines& crease);
  void drawEdgeSamples(const StateVector& states, const ModelVector& models, std::vector<int>& linkIds,
                       const CreaseCosines& crease, int edgeSlots);
  void sumEdgeIntervals(int n);
  void placeSamples(const StateVector& states, const ModelVector& models, std::vector<int>& linkIds,
                    const CreaseCosines& crease);
  void releaseStageState();
  void deleteTextures();

  SampleSetVector mSampleSets;
  GLScene* mScene;
  int mCamIdx;
  Warp* mWarp;
  int mInputImageWidth;
  int mInputImageHeight;
  double mFocalLength;
  cvprocess::GlShaderMgr* mShaderMgr;

  unsigned mProgStage1, mProgStage2, mProgStage3, mProgStage4, mProgStage5, mProgDebug;
  int mLocStage2ThetaCosCrease;
  int mLocStage3TexUnit0, mLocStage3ThetaCosCrease, mLocStage3SampleAttrib, mLocStage3ObjData, mLocStage3VisPixels;
  int mLocStage4TexUnit0, mLocStage4SampleAttrib, mLocStage4ObjData;
  int mLocStage5TexUnit0, mLocStage5TexUnit1, mLocStage5TexUnit2, mLocStage5ThetaCosCrease, mLocStage5SampleAttrib,
      mLocStage5ObjData, mLocStage5VisPixels, mLocStage5EdgeSearchInterval;
  int mLocDebugTexUnit0;

  int mObjData[2 * MAX_TARGETS];
  int mVisPixels[MAX_TARGETS];
  unsigned mQueries[MAX_TARGETS];
  bool mQueriesCreated;
  core::util::InitGuard mInitGuard{"VisibilityCheck"};

  cvprocess::GlFbo* mFbo;
  unsigned mEdgeTexture, mOutputTexture, mCountTexture, mDepthTexture0, mDepthTexture1;

  std::vector<uint32_t> mReadBackBuffer;
  std::vector<ShapeData_t> mShapeData;
  ModelVector mModels;
  std::string mShaderDirectory;
};

}  // namespace modelprojection
}  // namespace zorvek

#endif
