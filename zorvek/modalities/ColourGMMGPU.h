#ifndef ZORVEK_MODALITIES_COLOURGMMGPU_H
#define ZORVEK_MODALITIES_COLOURGMMGPU_H

#include "zorvek/core/util/InitGuard.h"
#include "zorvek/modalities/Modality.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace zorvek {
namespace core {
namespace cvdata {
class ColorGMM;
class Image;
class TextureGpu;
}  // namespace cvdata
}  // namespace core
namespace cvprocess {
class ColorGMM;
class ColourDetector;
class FlipV;
class GlFbo;
class PixelCount;
class Subtract;
}  // namespace cvprocess
namespace modelprojection {
class GLScene;
}

namespace modalities {

// Pixel-level modality comparing the silhouettes of all targets, rendered through the GLScene
// into a texture of its own framebuffer, with a colour-mixture segmentation of the frame. Every
// record gets residual = differing pixels / image pixels and R = residualWeight; the result is
// 1 (the implicit likelihood model ignores it).
//
// GPU path: the frame is uploaded, flipped into OpenGL row order and segmented into the
// camera's segmentation texture; matching subtracts the silhouettes and counts the differing
// pixels on the GPU, reading back only the tile counts. CPU path: cvprocess::ColourDetector
// into the camera's segmentation image, the silhouettes read back. The camera's segmentation
// image and texture are class-wide, shared by every ColourGMMGPU on that camera. Borrows the scene and the colour models; the
// framebuffer belongs to the scene's shader manager. Needs the scene's OpenGL context on the
// calling thread; one thread.
class ColourGMMGPU : public Modality {
public:
  // Offline parameters.
  static constexpr unsigned int construct_ShowDebugWindows = 1;  // bool, false
  static constexpr unsigned int construct_UseGpu = 2;            // bool, true
  // Online parameter.
  static constexpr unsigned int residualWeight = 0x10000;  // double, 1000.0: R of every record

  // Modality's checks; a negative camIdx, a null scene or a null model throws as well.
  // GLScene::init() must have run. Does not run init().
  ColourGMMGPU(modelprojection::Warp* warp, int camIdx, modelprojection::GLScene* scene,
               core::cvdata::ColorGMM* model);
  // Same models and scene, a new framebuffer; copies the parameters and runs init().
  ColourGMMGPU(const ColourGMMGPU& other);
  ~ColourGMMGPU() override;

  void init() override;
  void reinit() { init(); }
  Modality* clone() const override { return new ColourGMMGPU(*this); }

  using Modality::preProcess;
  // Converts the BGR frame into true HSV (CvtColour::BGR to HSV) and segments it. Throws
  // ModalitiesException "System is not initialized! --> RUN init()" before init().
  virtual int preProcess(const core::cvdata::Image& image) override;
  // Returns 1. Throws before init() and with fewer records than targets.
  int matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                    size_t part) override;

  void initSystem();
  void initGPU();
  void initCPU();
  void display();

  bool isInitialised() const { return mInitGuard.ready(); }
  // The silhouettes of the last CPU-path match in image orientation (first row at the top).
  const core::cvdata::Image& silhouetteImage() const { return *mSilhouetteImage; }
  // The HSV frame of the last preProcess on the CPU path (on the GPU path it is overwritten by
  // debug display read-backs).
  const core::cvdata::Image& frameImage() const { return *mFrameImage; }

  static std::vector<boost::shared_ptr<core::cvdata::Image>> mColourGMMGPUSegmentationImages;
  static std::vector<boost::shared_ptr<core::cvdata::TextureGpu>> mColourGMMGPUSegmentationTextures;

private:
  std::vector<core::cvdata::ColorGMM*> mColourModels;
  modelprojection::GLScene* mScene;
  cvprocess::GlFbo* mFbo;
  int mWidth;
  int mHeight;
  uint64_t mPixelTotal;
  double mInvPixelTotal;
  std::unique_ptr<core::cvdata::Image> mFrameImage;
  std::unique_ptr<core::cvdata::TextureGpu> mSilhouetteTexture;
  std::unique_ptr<core::cvdata::Image> mSilhouetteImage;
  std::unique_ptr<core::cvdata::Image> mDiffImage;
  std::unique_ptr<cvprocess::ColourDetector> mDetector;
  std::unique_ptr<core::cvdata::TextureGpu> mInputTexture;
  std::unique_ptr<core::cvdata::TextureGpu> mFlippedTexture;
  std::unique_ptr<core::cvdata::TextureGpu> mDiffTexture;
  std::unique_ptr<core::cvdata::TextureGpu> mCountTexture;
  std::unique_ptr<cvprocess::FlipV> mFlip;
  std::unique_ptr<cvprocess::ColorGMM> mSegmenter;
  std::unique_ptr<cvprocess::Subtract> mSubtract;
  std::unique_ptr<cvprocess::PixelCount> mPixelCount;
  core::util::InitGuard mInitGuard{"ColourGMMGPU"};
};

}  // namespace modalities
}  // namespace zorvek

#endif
