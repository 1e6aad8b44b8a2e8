#ifndef ZORVEK_MODELPROJECTION_WARPBACK_H
#define ZORVEK_MODELPROJECTION_WARPBACK_H

#include "zorvek/math/Vector2.h"
#include "zorvek/math/Vector4.h"
#include "zorvek/modelprojection/Warp.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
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

// A Warp that also goes backwards: for image points of one camera it finds the target and the
// model face each point sees, and the 3-D model point (link coordinates), the face normal and
// the link under it.
//
// All targets are rendered with every face coded in its colour (red = face index low byte,
// green = high byte) and the target index + 1 in blue; colour and depth under the requested
// points are gathered on the GPU into the first rows of a second colour attachment, read back
// and un-projected. Hence at most 254 targets per call and 65,536 faces per shape.
//
// Borrows the sensors and the GLScene (both must outlive it); the framebuffer object and the
// two programs ("targetEncoder", "readColorPixels") belong to the scene's shader manager; owns
// the read-back buffers, textures, renderbuffers and the modelview cache. Every operation but
// the constructor needs the scene's current OpenGL context on the calling thread (after
// GLScene::init()). Sets the OpenGL state it needs and restores nothing but the pack alignment.
class WarpBack : public Warp {
public:
  typedef std::vector<boost::shared_ptr<core::State>> StateVector;
  typedef std::vector<models::ObjModel*> ModelVector;

  // Most targets one call can tell apart (the 8-bit target code in blue).
  static const size_t MAX_TARGETS = 254;
  // Most faces per shape (red and green bytes).
  static const size_t MAX_FACES = 65536;

  // The Warp over sensors; no OpenGL calls.
  WarpBack(std::vector<input::ImageSensor*>& sensors, GLScene& scene);
  // Frees the read-back buffers, textures, renderbuffers and the modelview cache (the context
  // must be current when any GPU object was made).
  ~WarpBack() override;

  // (Re)creates the buffers, textures and renderbuffers for the size of camera cam when it
  // differs from the last captured viewport, and builds the two programs once per shader
  // manager. Throws ModelProjectionException when cam is not a sensor index.
  void initBackProjBuffers(int cam);

  // Resolves the image points pts (pixels of camera cam, v downwards, n = pts.size()) against
  // the targets states[k] (posed through warpUpdate for cam) with models[k], standing for the
  // ids targetIds[k].
  //   ids[m] in: the expected target id of point m, negative for any target; out: the id hit,
  //     -1 for the background, another target than the expected one, or a face with flag 1.
  //   linkIds[m] out: the link of the face hit, -1 when ids[m] is -1.
  //   objPts[m], normals[m] (caller-allocated, at least n each): for a hit, (x, y, z, 1) in
  //     link coordinates and the face normal; untouched otherwise.
  // Throws ModelProjectionException, before drawing and with ids and linkIds unchanged:
  // "ERROR: Target Id size mismatch!" and "ERROR: Link Id size mismatch!" (ids or linkIds not n
  // entries); "WarpBack::backWarpPoints(): <condition>" for targetIds not one per state, more
  // than 254 targets, a null state, model or shape, a shape of more than 65536 faces, and objPts
  // or normals short or holding null entries; after setting the projection: "ERROR: Too many
  // screen points!" (more points than viewport pixels). The scene's exceptions pass through.
  void backWarpPoints(const StateVector& states, const ModelVector& models, const std::vector<int>& targetIds,
                      std::vector<math::Vector2*>& pts, std::vector<math::Vector4*>& objPts,
                      std::vector<math::Vector4*>& normals, std::vector<int>& ids, std::vector<int>& linkIds,
                      int cam);

private:
  WarpBack(const WarpBack&) = delete;
  WarpBack& operator=(const WarpBack&) = delete;

  void buildPrograms();
  void deleteTextures();
  // The phases of backWarpPoints.
  void checkBackWarpInput(const StateVector& states, const ModelVector& models, const std::vector<int>& targetIds,
                          const std::vector<math::Vector2*>& pts, const std::vector<math::Vector4*>& objPts,
                          const std::vector<math::Vector4*>& normals, const std::vector<int>& ids,
                          const std::vector<int>& linkIds) const;
  std::vector<size_t> storeModelViews(const StateVector& states, const ModelVector& models, int cam);
  void drawCodedFaces(const StateVector& states, const ModelVector& models, int cam);
  void gatherPixels(const std::vector<math::Vector2*>& pts);
  void unprojectHits(const ModelVector& models, const std::vector<int>& targetIds, const std::vector<size_t>& firstLink,
                     const std::vector<math::Vector2*>& pts, std::vector<math::Vector4*>& objPts,
                     std::vector<math::Vector4*>& normals, std::vector<int>& ids, std::vector<int>& linkIds);

  cvprocess::GlFbo* mFbo;
  unsigned char* mColourBuffer;  // width x height x 3 bytes (BGR)
  float* mDepthBuffer;           // width x height
  GLScene* mScene;
  unsigned mColourTex[2];
  unsigned mDepthTex[2];
  unsigned mRenderBuffer[2];
  double mProjection[16];
  int mViewport[4];
  std::vector<double*> mModelView;  // 16 values per (target, link), in target order
  cvprocess::GlShaderMgr* mShaderMgr;
  unsigned mTargetEncoder;
  unsigned mReadColorPixels;
};

}  // namespace modelprojection
}  // namespace zorvek

#endif
