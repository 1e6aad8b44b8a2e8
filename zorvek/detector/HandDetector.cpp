// HandDetector: construction (model rendering, model features, skin model) and detect.

#include "zorvek/detector/HandDetector.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/ColorGMM.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/cvprocess/ColorGMM.h"
#include "zorvek/detector/DetectorException.h"
#include "zorvek/detector/HandDetectorParts.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "zorvek/modelprojection/PoseEstimation.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"

#include <GL/glew.h>
#include <opencv2/core/core_c.h>
#include <opencv2/highgui/highgui_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include <iostream>
#include <string>

namespace zorvek {
namespace detector {

namespace {

// The frame of a detector: 8-bit, three channels, the configured size.
void checkFrame(const core::cvdata::Image& image, const HandDetector::Param& p) {
  // The null test has to stand first, because the channel and depth tests after it read through
  // the pointer.
  const IplImage* ipl = image.iplImage();
  if (ipl == nullptr || ipl->nChannels != 3 || ipl->depth != IPL_DEPTH_8U || image.width() != p.imageWidth ||
      image.height() != p.imageHeight) {
    throw DetectorException("HandDetector::detect(): the image is not 8-bit three-channel of " +
                            std::to_string(p.imageWidth) + " x " + std::to_string(p.imageHeight) + " pixels");
  }
}

}  // namespace

// ---- Finger ----

HandDetector::Finger::Finger() { reset(); }

// The index -1 means "not assigned" and has to stay negative: drawFingerCorrespondences skips
// negative line indices, and any value from 0 up would be taken for a real line.
void HandDetector::Finger::reset() {
  hasTip = false;
  hasLeftValley = false;
  leftDeepGap = false;
  hasRightValley = false;
  rightDeepGap = false;
  leftLineIdx = -1;
  rightLineIdx = -1;
  leftLineDist = 1e8;
  rightLineDist = 1e8;
  leftValleyLineDist = 1e9;
  rightValleyLineDist = 1e9;
  modelTipIdx = -1;
  modelLeftValleyIdx = -1;
  modelRightValleyIdx = -1;
  for (int& i : modelLinePointIdx) i = -1;
}

// ---- construction ----

HandDetector::HandDetector(modelprojection::Warp* warp, int camIdx, modelprojection::GLScene* scene,
                           std::vector<models::ObjModel*>& objectModels, Param* param)
    : Detector(objectModels),
      mParam(param ? *param : Param()),
      mWarp(warp),
      mCamIdx(camIdx),
      mScene(scene),
      mContours(nullptr) {
  // These checks run before any image or storage is allocated, and each null test comes before the
  // first use of its pointer.
  if (warp == nullptr || scene == nullptr)
    throw DetectorException("HandDetector::HandDetector(): the Warp or the GLScene is null");
  if (objectModels.empty() || objectModels[0] == nullptr || objectModels[0]->getShapeApp() == nullptr)
    throw DetectorException("HandDetector::HandDetector(): no first object model with a shape");
  if (mParam.imageWidth <= 0 || mParam.imageHeight <= 0)
    throw DetectorException("HandDetector::HandDetector(): image size " + std::to_string(mParam.imageWidth) + " x " +
                            std::to_string(mParam.imageHeight) + " is not positive");
  const unsigned cameras = warp->getImageSensorCount();
  // Passing this test also proves that the warp has at least one camera, so the loop below may ask
  // for camera 0 whatever camIdx is.
  if (camIdx < 0 || static_cast<unsigned>(camIdx) >= cameras)
    throw DetectorException("HandDetector::HandDetector(): camera index " + std::to_string(camIdx) +
                            " is not one of the warp's " + std::to_string(cameras) + " cameras");
  // Camera 0 renders the model hand and camIdx receives the drawn poses, so both have to match the
  // frame size. With camIdx 0 the same camera is simply checked twice.
  for (const int cam : {0, camIdx}) {
    int w = 0, h = 0;
    warp->getImageSensor(static_cast<unsigned>(cam))->projectionLayerSize(w, h);
    if (w != mParam.imageWidth || h != mParam.imageHeight)
      throw DetectorException("HandDetector::HandDetector(): image size " + std::to_string(mParam.imageWidth) +
                              " x " + std::to_string(mParam.imageHeight) + " differs from camera " +
                              std::to_string(cam) + "'s " + std::to_string(w) + " x " + std::to_string(h));
  }
  mPoseEstimation.reset(new modelprojection::PoseEstimation(warp));
  // The order of these calls matters. The images come first because the rendering is written into
  // mModelImage; the hand must be placed before it can be drawn and drawn before its features can
  // be extracted; the segmenter takes its texture size from mSmoothImage.
  allocateWorkImages();
  placeModelHand();
  renderModelHand();
  extractModelFeatures();
  buildSkinSegmenter();
}

// Type 2 gives the three-channel images and type 0 the single-channel ones. mSmoothImage needs
// three channels because it receives both the smoothed frame and the model rendering converted
// with CV_GRAY2BGR.
void HandDetector::allocateWorkImages() {
  const int W = mParam.imageWidth, H = mParam.imageHeight;
  mHsvImage.reset(new core::cvdata::Image(W, H, 2, 8));
  mMaskImage.reset(new core::cvdata::Image(W, H, 0, 8));
  mEdgeImage.reset(new core::cvdata::Image(W, H, 0, 8));
  mDistImage.reset(new core::cvdata::Image(W, H, 0, 32));
  mSmoothImage.reset(new core::cvdata::Image(W, H, 2, 8));
  mModelImage.reset(new core::cvdata::Image(W, H, 0, 8));
  mContourStorage.reset(cvCreateMemStorage(0));
  mDefectStorage.reset(cvCreateMemStorage(0));
  mLineStorage.reset(cvCreateMemStorage(0));
  mStructElem.reset(cvCreateStructuringElementEx(5, 5, 2, 2, CV_SHAPE_ELLIPSE));
}

// mHandModel is still empty here, so the target added is element 0, which the other methods
// address directly.
void HandDetector::placeModelHand() {
  mObjectModels[0]->addNewTargets(1, mHandModel);
  boost::shared_ptr<core::State> s0 = mHandModel[0]->state(0);
  const unsigned d = s0->pose()->dimension();
  mModelPose.reset(new math::Vector(d));
  // The pose's dimension selects which elements become 1.0. A dimension other than 4, 9 or 20
  // leaves the vector as its constructor made it.
  if (d == 4 || d == 9) {
    (*mModelPose)[0] = 1.0;
  } else if (d == 20) {
    // Elements 0 and 1 are followed by five pairs that start at 5, 8, 11, 14 and 17; elements 2,
    // 3, 4, 7, 10, 13, 16 and 19 are left alone.
    for (unsigned i : {0u, 1u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) (*mModelPose)[i] = 1.0;
  }
  s0->setPoseData(*mModelPose);
  // The projection has to follow setPoseData, since the rendering and the search for model points
  // work on this pose.
  mWarp->warpUpdate(*mHandModel[0]->stateVec(), -1);
}

void HandDetector::renderModelHand() {
  modelprojection::GLRenderer renderer(mWarp, mScene);
  renderer.setParameter<int>(modelprojection::GLRenderer::construct_FboWidth, mParam.imageWidth);
  renderer.setParameter<int>(modelprojection::GLRenderer::construct_FboHeight, mParam.imageHeight);
  // A white hand on a black background makes the rendering usable as a mask: non-zero pixels are
  // hand, so the contour and palm steps treat it like a segmented frame.
  renderer.setParameter<std::vector<float>>(modelprojection::GLRenderer::backgroundColour, {0.f, 0.f, 0.f, 0.f});
  renderer.setParameter<std::vector<float>>(modelprojection::GLRenderer::objectColour, {1.f, 1.f, 1.f, 1.f});
  renderer.init();
  // The renderer gets one link entry and one model pointer per state of the target, hence both
  // vectors are sized by nofStates().
  std::vector<int> links(mHandModel[0]->nofStates(), -1);
  modelprojection::GLRenderer::ModelVector models(mHandModel[0]->nofStates(), mObjectModels[0]);
  renderer.drawObjectsIntoImage(*mHandModel[0]->stateVec(), models, 0, links, *mModelImage,
                                modelprojection::GLRenderer::DRAW_FILLED, modelprojection::GLRenderer::HIDDEN_SHOW,
                                nullptr, false);
}

void HandDetector::extractModelFeatures() {
  // The mask keeps the rendering: the contour search runs on a copy.
  *mMaskImage = *mModelImage;
  CvSeq* contour = findBestContour(*mModelImage);
  if (contour == nullptr) throw DetectorException("HandDetector::HandDetector(): the model rendering shows no hand");

  // computePalmRadius takes its pixels from mMaskImage, not from an argument, which is why the
  // rendering was copied there first. It also overwrites mPalmCentre.
  const double R = computePalmRadius(contour);
  std::vector<CvPoint> points;
  std::vector<bool> isTip;
  detectFingerTips(contour, R, mModelFingers, points, isTip);
  // Only a shortage stops construction here; six candidates, for example, go on to
  // orderModelFingers.
  if (mModelFingers.size() < 5) {
    throw DetectorException("HandDetector::HandDetector(): the model rendering gives " +
                            std::to_string(mModelFingers.size()) + " finger candidates, five are needed");
  }
  orderModelFingers();
  findModelPoints(points, isTip);

  // detectLines searches mSmoothImage and ignores its image argument, so the rendering has to be
  // placed there as a three-channel picture before the call.
  cvCvtColor(mModelImage->iplImage(), mSmoothImage->iplImage(), CV_GRAY2BGR);
  detectLines(*mModelImage, mModelLinePoints, mModelLines, contour, R, 1);
  associateLinesToFingers(mModelFingers, R, mModelLines, mModelLinePoints);
  // The two lists only satisfy the signature and are dropped; what is kept are the model point
  // indices written into mModelFingers.
  std::vector<std::vector<math::Vector3>> unusedA, unusedB;
  findBodyCorrespondences(R, mModelFingers, mModelLines, unusedA, unusedB);
}

void HandDetector::buildSkinSegmenter() {
  // The skin mixture over the first two HSV channels.
  mColourModel.reset(new core::cvdata::ColorGMM(2, 2));
  const float cov[2][4] = {{7.0789f, -4.2718f, -4.2718f, 95.2812f}, {140.4821f, -6.7907f, -6.7907f, 6.2867f}};
  const float mean[2][2] = {{111.3253f, 114.8166f}, {116.5767f, 111.7613f}};
  const float weight[2] = {0.5027f, 0.4973f};
  const float constant[2] = {281.14f, 309.34f};
  // Each covariance is stored row by row, and its inverse is computed here instead of being
  // tabulated. For component 0 the determinant is 7.0789 * 95.2812 - 4.2718 * 4.2718, about
  // 656.24, so the inverse's first element is about 0.145. After changing a covariance, the
  // inverse follows by itself, but the constant does not.
  for (unsigned k = 0; k < 2; ++k) {
    math::SquareMatrix c(2), inv(2);
    c(0, 0) = cov[k][0];
    c(0, 1) = cov[k][1];
    c(1, 0) = cov[k][2];
    c(1, 1) = cov[k][3];
    c.invert(inv);
    math::Vector m(2);
    m[0] = mean[k][0];
    m[1] = mean[k][1];
    mColourModel->setCovariance(k, c);
    mColourModel->setInvCovariance(k, inv);
    mColourModel->setMean(k, m);
    mColourModel->setWeight(k, weight[k]);
    mColourModel->setConstant(k, constant[k]);
  }
  // The literal is a float widened to double, so the threshold is the float nearest to 1e-9, which
  // differs slightly from the double 1e-9.
  mColourModel->setThreshold(static_cast<double>(1e-9f));
  // Both textures take their size from mSmoothImage. A rectangle texture is addressed in pixels
  // and needs no power-of-two size.
  mInputTexture.reset(new core::cvdata::TextureGpu(*mSmoothImage, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB));
  mOutputTexture.reset(new core::cvdata::TextureGpu(*mSmoothImage, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB));
  cvprocess::ColorGMM::Param p;
  p.binaryOutput = true;
  // The segmenter receives plain pointers to the colour model and the textures, while this object
  // keeps the ownership; they must outlive it.
  mSegmenter.reset(new cvprocess::ColorGMM(mColourModel.get(), &p));
  mSegmenter->setInputTexture(mInputTexture.get());
  mSegmenter->setOutputTexture(mOutputTexture.get());
}

// The C function wants the address of a pointer and sets that pointer to null. It gets the address
// of the local copy; unique_ptr does not call a deleter for a null pointer.
void HandDetector::MemStorageRelease::operator()(CvMemStorage* s) const { cvReleaseMemStorage(&s); }

void HandDetector::StructElemRelease::operator()(IplConvKernel* k) const { cvReleaseStructuringElement(&k); }

HandDetector::~HandDetector() {
  // The segmenter goes first because it was given pointers to the two textures. The colour model
  // is released later, with the remaining members.
  mSegmenter.reset();
  mInputTexture.reset();
  mOutputTexture.reset();
  mContourStorage.reset();
  mDefectStorage.reset();
  mLineStorage.reset();
  mStructElem.reset();
  if (core::util::DebugDisplay::showWindows()) cvDestroyWindow(handparts::kDetectionWindow);
}

// ---- detection ----

void HandDetector::detect(const core::cvdata::Image& image, const models::TargetPtrVector&,
                          models::TargetPtrVector& out) {
  checkFrame(image, mParam);
  // Smoothing comes before the mode is chosen because both paths use mSmoothImage: the detection
  // segments it and finds lines in it, the manual mode draws on copies of it.
  cvSmooth(image.iplImage(), mSmoothImage->iplImage(), CV_GAUSSIAN, 3, 3);

  if (mParam.manualPoseMode) {
    runManualMode(out);
    return;
  }

  segmentSmoothedFrame();
  // The contour search gets its own copy, so mMaskImage still holds the segmentation when
  // computePalmRadius reads it.
  core::cvdata::Image mask(mParam.imageWidth, mParam.imageHeight, 0, 8);
  mask = *mMaskImage;
  CvSeq* contour = findBestContour(mask);
  // A frame without a skin contour is an ordinary result: out stays unchanged and nothing is
  // thrown.
  if (contour == nullptr) return;

  const double R = computePalmRadius(contour);
  std::vector<Finger> fingers;
  std::vector<CvPoint> points, linePoints;
  std::vector<bool> isTip;
  std::vector<math::Vector3> lines;
  // The contour belongs to mContourStorage and is valid only until the next findBestContour, so
  // every step that follows it runs before another search. The fingers store indices into lines,
  // so that vector must not be reordered from here on.
  detectFingerTips(contour, R, fingers, points, isTip);
  detectLines(*mMaskImage, linePoints, lines, contour, R, 1);
  associateLinesToFingers(fingers, R, lines, linePoints);

  std::vector<Finger> hand;
  // The pose is computed only if the fingers could be ordered, and a target is added only after
  // both steps succeed, so a failed detection never leaves a half-set target in out.
  if (associateFingersToHand(fingers, lines, hand) && computePoseFromFingerCorrespondences(hand, lines)) {
    core::cvdata::Pose& modelPose = *mHandModel[0]->state(0)->pose();
    // The result lies in the detector's own mHandModel. It is copied through v so that the
    // caller's new target carries the pose in its own state.
    math::Vector v(modelPose.dimension());
    modelPose.getData(v);
    mObjectModels[0]->addNewTargets(1, out);
    std::cout << "Computed Pose = " << std::endl << v << std::endl;
    // The new target is the last one: targets the caller already had stay as they were.
    const boost::shared_ptr<models::Target> target = out.back();
    target->state(0)->pose()->setData(v);
    mWarp->warpUpdate(*target->stateVec(), -1);
  }
}

}  // namespace detector
}  // namespace zorvek
