/*
 * Scores how well a set of target poses explains a camera frame by comparing rendered target
 * silhouettes with a colour segmentation of that frame. initSystem() builds the size-dependent
 * images and the silhouette texture, then init() builds the objects of the GPU or the CPU path.
 * For each frame, preProcess() must run first and leaves a segmentation in per-camera class-wide
 * storage. matchPixLevel() can then run many times against it, each time drawing all targets
 * together and turning the count of differing pixels into one residual shared by their records.
 */
#include "zorvek/modalities/ColourGMMGPU.h"

#include "zorvek/core/cvdata/ColorGMM.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/cvprocess/CV.h"
#include "zorvek/cvprocess/ColorGMM.h"
#include "zorvek/cvprocess/ColourDetector.h"
#include "zorvek/cvprocess/CvtColour.h"
#include "zorvek/cvprocess/FlipV.h"
#include "zorvek/cvprocess/GlFbo.h"
#include "zorvek/cvprocess/PixelCount.h"
#include "zorvek/cvprocess/Subtract.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/Warp.h"

#include <GL/glew.h>

#include <opencv2/core/core_c.h>
#include <opencv2/highgui/highgui_c.h>

#include <cstdio>
#include <string>

namespace zorvek {
namespace modalities {

using core::cvdata::Image;
using core::cvdata::TextureGpu;

// Both vectors are indexed by camera and stay empty until init() of some instance grows them.
// Instances on one camera overwrite each other's segmentation, so a match uses whichever frame was
// segmented last for that camera.
std::vector<boost::shared_ptr<Image>> ColourGMMGPU::mColourGMMGPUSegmentationImages;
std::vector<boost::shared_ptr<TextureGpu>> ColourGMMGPU::mColourGMMGPUSegmentationTextures;

namespace {
const char* const kNotInit = "System is not initialized! --> RUN init()";

// Called from the base-class initialiser, so a negative index is rejected before Modality is
// constructed and before mCamIdx can index the per-camera vectors.
int checkedCamera(int camIdx) {
  if (camIdx < 0)
    throw ModalitiesException("ColourGMMGPU::ColourGMMGPU(): camera index " + std::to_string(camIdx) +
                              " is negative, the modality keeps per-camera data");
  return camIdx;
}

modelprojection::GLScene* checkedScene(modelprojection::GLScene* scene) {
  if (scene == nullptr) throw ModalitiesException("ColourGMMGPU::ColourGMMGPU(): the scene is null");
  return scene;
}
}  // namespace

// Creates OpenGL objects, so the context must already be current here. The segmentation objects
// wait for init(), which lets the caller change the offline parameters between construction and
// init().
ColourGMMGPU::ColourGMMGPU(modelprojection::Warp* warp, int camIdx, modelprojection::GLScene* scene,
                           core::cvdata::ColorGMM* model)
    : Modality(warp, checkedCamera(camIdx)),
      mScene(checkedScene(scene)),
      mFbo(nullptr),
      mWidth(0),
      mHeight(0),
      mPixelTotal(0),
      mInvPixelTotal(0.0) {
  if (model == nullptr) throw ModalitiesException("ColourGMMGPU::ColourGMMGPU(): the colour model is null");
  mFbo = mScene->getGlFbo("_ENFORCE_NEW_", mCamIdx);
  mColourModels.push_back(model);
  addParameter<double>(residualWeight, 1000.0);
  addParameter<bool>(construct_ShowDebugWindows, false);
  addParameter<bool>(construct_UseGpu, true);
  initSystem();
}

ColourGMMGPU::ColourGMMGPU(const ColourGMMGPU& other)
    : Modality(other),
      mColourModels(other.mColourModels),
      mScene(other.mScene),
      mFbo(nullptr),
      mWidth(0),
      mHeight(0),
      mPixelTotal(0),
      mInvPixelTotal(0.0) {
  // The framebuffer is not taken from other: every instance attaches its own silhouette and
  // difference textures to attachments 3 and 4, and sharing one would replace the attachments the
  // original draws into.
  mFbo = mScene->getGlFbo("_ENFORCE_NEW_", mCamIdx);
  // init() below reads the two offline flags, so they must be registered before it runs.
  addParameter<double>(residualWeight, other.getParameter<double>(residualWeight));
  addParameter<bool>(construct_ShowDebugWindows, other.getParameter<bool>(construct_ShowDebugWindows));
  addParameter<bool>(construct_UseGpu, other.getParameter<bool>(construct_UseGpu));
  initSystem();
  init();
}

// Defined here rather than in the header because the unique_ptr members need the complete types,
// which the header only forward-declares.
ColourGMMGPU::~ColourGMMGPU() = default;

// Takes the image size from the camera's sensor; all later buffers and the frame check in
// preProcess() depend on it. Must run before init(), since initGPU() uses mFrameImage as the size
// template of its textures and wires mSilhouetteTexture into the subtraction.
void ColourGMMGPU::initSystem() {
  getWarp()->getImageSensor(static_cast<unsigned>(mCamIdx))->projectionLayerSize(mWidth, mHeight);
  const int32_t total = mWidth * mHeight;
  mPixelTotal = static_cast<uint64_t>(total);
  mInvPixelTotal = 1.0 / total;
  mFrameImage.reset(new Image(mWidth, mHeight, 2, 8));
  mSilhouetteTexture.reset(new TextureGpu(*mFrameImage, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB));
  mFbo->attachTexture(GL_COLOR_ATTACHMENT3_EXT, mSilhouetteTexture->getTexTargetType(), mSilhouetteTexture->getTexId(),
                      0);
  mSilhouetteImage.reset(new Image(mWidth, mHeight, 0, 8));
  mDiffImage.reset(new Image(mWidth, mHeight, 0, 8));
  cvSetZero(mSilhouetteImage->iplImage());
  cvSetZero(mDiffImage->iplImage());
}

// The guard is reset first and marked ready last, so an exception part-way leaves the object
// unusable instead of half built. Only the chosen path's objects are created, while preProcess()
// and matchPixLevel() read construct_UseGpu again on every call; after changing that flag, run
// init() before the next frame.
void ColourGMMGPU::init() {
  Modality::init();
  mInitGuard.invalidate();
  if (getParameter<bool>(construct_ShowDebugWindows)) {
    if (core::util::DebugDisplay::showWindows()) {
      cvNamedWindow("Segmentation", 1);
      cvNamedWindow("Residual", 1);
    }
    std::puts("Display Debug windows");
  }
  if (getParameter<bool>(construct_UseGpu))
    initGPU();
  else
    initCPU();
  mInitGuard.markReady();
}

// Builds the chain input texture, flipped texture, segmentation, difference, pixel count. Existing
// objects are kept, so a repeated init() allocates nothing twice.
void ColourGMMGPU::initGPU() {
  const size_t n = getWarp()->getImageSensorCount();
  // Only ever grows, so the entries of other cameras survive.
  if (mColourGMMGPUSegmentationTextures.size() < n) mColourGMMGPUSegmentationTextures.resize(n);
  boost::shared_ptr<TextureGpu>& seg = mColourGMMGPUSegmentationTextures[mCamIdx];
  if (!seg) seg.reset(new TextureGpu(*mFrameImage, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB));
  if (!mInputTexture) mInputTexture.reset(new TextureGpu(*mFrameImage, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB));
  if (!mFlippedTexture) mFlippedTexture.reset(new TextureGpu(*mFrameImage, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB));
  if (!mDiffTexture) {
    mDiffTexture.reset(new TextureGpu(*mFrameImage, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB));
    mFbo->attachTexture(GL_COLOR_ATTACHMENT4_EXT, mDiffTexture->getTexTargetType(), mDiffTexture->getTexId(), 0);
  }
  if (!mCountTexture)
    mCountTexture.reset(new TextureGpu(mWidth, mHeight, GL_UNSIGNED_INT, GL_RED_INTEGER_EXT, GL_RGBA16UI_EXT,
                                       GL_TEXTURE_RECTANGLE_ARB));
  if (!mSegmenter) {
    cvprocess::ColorGMM::Param param;
    param.binaryOutput = true;
    mSegmenter.reset(new cvprocess::ColorGMM(mColourModels.front(), &param));
    mSegmenter->setInputTexture(mFlippedTexture.get());
    // The segmenter and the subtraction keep working on this raw pointer, so the shared texture of
    // a camera must not be replaced while an instance using it is alive.
    mSegmenter->setOutputTexture(seg.get());
  }
  if (!mSubtract) mSubtract.reset(new cvprocess::Subtract(seg.get(), mSilhouetteTexture.get(), mDiffTexture.get()));
  if (!mFlip) mFlip.reset(new cvprocess::FlipV(mInputTexture.get(), mFlippedTexture.get()));
  if (!mPixelCount) {
    mPixelCount.reset(new cvprocess::PixelCount());
    mPixelCount->setMaxTiles(272);
    mPixelCount->setInputTexture(mDiffTexture.get());
    mPixelCount->setOutputTexture(mCountTexture.get());
  }
  std::puts("initialized segmentation on GPU");
}

void ColourGMMGPU::initCPU() {
  const size_t n = getWarp()->getImageSensorCount();
  if (mColourGMMGPUSegmentationImages.size() < n) mColourGMMGPUSegmentationImages.resize(n);
  if (!mColourGMMGPUSegmentationImages[mCamIdx])
    mColourGMMGPUSegmentationImages[mCamIdx].reset(new Image(mWidth, mHeight, 0, 8));
  if (!mDetector) mDetector.reset(new cvprocess::ColourDetector(mColourModels.front(), nullptr));
  std::puts("initialized segmentation on CPU");
}

int ColourGMMGPU::preProcess(const Image& image) {
  mInitGuard.requireWithMessage<ModalitiesException>(kNotInit);
  // A modality with children does no segmentation of its own. The cast selects the base-class
  // overload for generic data.
  if (mNChildren != 0) {
    Modality::preProcess(static_cast<const core::cvdata::CvData&>(image));
    return 0;
  }
  if (image.width() != mWidth || image.height() != mHeight)
    throw ModalitiesException("ColourGMMGPU::preProcess(): the frame must have the camera size");
  cvprocess::CvtColour::cvtColour(image, cvprocess::CvtColour::BGR, cvprocess::CvtColour::HSV, *mFrameImage);
  if (getParameter<bool>(construct_UseGpu)) {
    // The order is fixed: the flip reads the texture just loaded, and the segmenter reads the
    // flipped one.
    mInputTexture->load(*mFrameImage);
    mFlip->apply();
    mSegmenter->apply();
  } else {
    mDetector->preProcess(*mFrameImage, *mColourGMMGPUSegmentationImages[mCamIdx]);
  }
  if (getParameter<bool>(construct_ShowDebugWindows)) display();
  return 0;
}

void ColourGMMGPU::display() {
  if (!core::util::DebugDisplay::showWindows()) return;
  if (getParameter<bool>(construct_UseGpu)) {
    mColourGMMGPUSegmentationTextures[mCamIdx]->readBack(*mFrameImage);
    cvShowImage("Segmentation", mFrameImage->iplImage());
  } else {
    cvShowImage("Segmentation", mColourGMMGPUSegmentationImages[mCamIdx]->iplImage());
  }
  // HighGUI draws its windows only while events are processed, which this call does; it delays
  // each displayed frame by about 10 ms.
  cvWaitKey(10);
}

// The residual belongs to the whole target set, not to single targets. Records beyond
// targets.size() are left untouched.
int ColourGMMGPU::matchPixLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_PIXPtrVector& meas,
                                size_t part) {
  mInitGuard.requireWithMessage<ModalitiesException>(kNotInit);
  if (meas.size() < targets.size())
    throw ModalitiesException("ColourGMMGPU::matchPixLevel(): fewer measurement records than targets");

  mFbo->bind();
  std::vector<int> links(targets.size(), -1);
  if (!targets.empty())
    mScene->setOpenGlProjection(targets, part, *getWarp()->getImageSensor(static_cast<unsigned>(mCamIdx)), mCamIdx,
                                links);
  else
    glViewport(0, 0, mWidth, mHeight);
  // Attachment 3 is the silhouette texture; attachment 4 of the same framebuffer holds the
  // difference and must not be drawn into here.
  glDrawBuffer(GL_COLOR_ATTACHMENT3_EXT);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glPolygonMode(GL_FRONT, GL_FILL);
  cvprocess::GlFbo::checkGlErrors("MATCHING 1.CP");
  // Fixed-function drawing in plain white on the black clear colour, without depth test, so
  // overlapping targets merge into one silhouette whatever their drawing order.
  glUseProgram(0);
  glColor3f(1.0f, 1.0f, 1.0f);
  glDisable(GL_DEPTH_TEST);
  glActiveTexture(GL_TEXTURE0);
  glDisable(GL_TEXTURE_2D);
  if (!targets.empty())
    mScene->renderScene(targets, part, modelprojection::GLScene::RENDER_FACES_MATERIAL, mCamIdx, links, nullptr);

  unsigned int count = 0;
  if (getParameter<bool>(construct_UseGpu)) {
    // Both textures hold the picture in OpenGL row order (the frame was flipped).
    mSubtract->apply();
    // Counts the texture that the subtraction has just written, so it has to come second.
    mPixelCount->apply();
    count = mPixelCount->getCount();
  } else {
    mSilhouetteTexture->readBack(*mSilhouetteImage);
    // The texture holds the picture bottom row first; the segmentation is in image orientation.
    cvFlip(mSilhouetteImage->iplImage(), mSilhouetteImage->iplImage(), 0);
    // With binary images, a pixel set in just one of them gives |255 - 0| = 255 and a pixel equal
    // in both gives 0, so missing and surplus silhouette areas count alike.
    cvAbsDiff(mColourGMMGPUSegmentationImages[mCamIdx]->iplImage(), mSilhouetteImage->iplImage(),
              mDiffImage->iplImage());
    count = cvprocess::CV::countWhitePixels(*mDiffImage, 0, 0, mWidth, mHeight, 255);
  }

  // Lies between 0 (perfect match) and 1. For a 640 x 480 image, 3072 differing pixels give 3072 /
  // 307200 = 0.01.
  const double residual = count * mInvPixelTotal;
  const double R = getParameter<double>(residualWeight);
  for (size_t i = 0; i < targets.size(); ++i) {
    meas[i]->residual = residual;
    meas[i]->R = R;
  }
  return 1;
}

}  // namespace modalities
}  // namespace zorvek
