/*
 * Finds one open hand in a camera frame and computes its pose from point and line correspondences
 * with a model hand. At construction the model is rendered as a white silhouette and put through
 * the same contour, palm, finger tip and line steps as a frame, so that both hands end up in the
 * same finger order. A frame is smoothed, segmented by skin colour and reduced to its largest
 * contour; exactly five fingers are needed. The steps share the work images and the palm centre,
 * so their order matters. The pose is solved in the model target and handed to a new target only
 * on success.
 */
#include "zorvek/detector/HandDetector.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/ColorGMM.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/core/cvdata/pose/Pose2DHand.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/cvprocess/ColorGMM.h"
#include "zorvek/detector/DetectorException.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/PoseEstimation.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/output/Output.h"

#include <GL/glew.h>
#include <opencv2/core/core_c.h>
#include <opencv2/highgui/highgui_c.h>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iostream>
#include <string>

namespace zorvek {
namespace detector {

namespace {

const char* const kWindow = "Detection";
const char* const kCorrespondenceWindow = "Correspondences";
constexpr double kPi = 3.141592653589793;

// A scratch image that frees itself.
struct IplImageRelease {
  // The address is that of the parameter, so OpenCV sets this local copy to null, not the owner's
  // pointer.
  void operator()(IplImage* i) const { cvReleaseImage(&i); }
};
using IplImagePtr = std::unique_ptr<IplImage, IplImageRelease>;

// With a third coordinate of 1, the cross product of two such points is the line through them, and
// the dot product with a line tells on which side a point lies.
math::Vector3 homogeneous(const CvPoint& p) { return math::Vector3(p.x, p.y, 1.0); }

// For a line whose first two entries have unit length and a point from homogeneous(), this is the
// signed distance in pixels.
double dot3(const math::Vector3& a, const math::Vector3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The frame of a detector: 8-bit, three channels, the configured size.
void checkFrame(const core::cvdata::Image& image, const HandDetector::Param& p) {
  // The later cvSmooth into mSmoothImage needs equal size, depth and channel count on both sides,
  // so a frame that differs is refused before any work image is written.
  const IplImage* ipl = image.iplImage();
  if (ipl == nullptr || ipl->nChannels != 3 || ipl->depth != IPL_DEPTH_8U || image.width() != p.imageWidth ||
      image.height() != p.imageHeight) {
    throw DetectorException("HandDetector::detect(): the image is not 8-bit three-channel of " +
                            std::to_string(p.imageWidth) + " x " + std::to_string(p.imageHeight) + " pixels");
  }
}

// Angle between the directions from c to a and from c to b.
double angleAt(const math::Vector2& c, const math::Vector3& a, const math::Vector3& b) {
  // The result is unsigned, from 0 to pi, so it does not depend on the order of a and b.
  double ux = a[0] - c[0], uy = a[1] - c[1], vx = b[0] - c[0], vy = b[1] - c[1];
  const double nu = std::hypot(ux, uy), nv = std::hypot(vx, vy);
  // A point on the centre has no direction and counts as angle 0. The negated comparisons also
  // catch NaN.
  if (!(nu > 0.0) || !(nv > 0.0)) return 0.0;
  // Rounding can push the cosine slightly past 1, for which acos would give NaN.
  const double d = std::max(-1.0, std::min(1.0, (ux * vx + uy * vy) / (nu * nv)));
  return std::acos(d);
}

// Index of the largest angular gap between consecutive fingers around the centre (the first on
// ties): gap k lies between finger k - 1 and finger k.
int largestGap(const math::Vector2& centre, const std::vector<HandDetector::Finger>& f) {
  // Starting at -1.0 lets even an angle of 0 win, so fingers without any spread give index 0.
  int best = 0;
  double bestAngle = -1.0;
  const int n = static_cast<int>(f.size());
  for (int k = 0; k < n; ++k) {
    // The list is treated as a ring: for k = 0 and n = 5 the neighbour is (0 + 4) % 5 = 4, the
    // last finger.
    const double a = angleAt(centre, f[k].tip, f[(k + n - 1) % n].tip);
    if (a > bestAngle) {
      bestAngle = a;
      best = k;
    }
  }
  return best;
}

}  // namespace

// ---- Finger ----

HandDetector::Finger::Finger() { reset(); }

// Sets the marks for "nothing found yet": -1 for indices and distances larger than those in an
// image. Tip and valley coordinates keep their old values, so they count only when the matching
// has... flag is set.
void HandDetector::Finger::reset() {
  hasTip = false;
  hasLeftValley = false;
  leftDeepGap = false;
  hasRightValley = false;
  rightDeepGap = false;
  leftLineIdx = -1;
  rightLineIdx = -1;
  // associateLinesToFingers accepts a pair of lines only when its summed distance is smaller than
  // the stored one; with 2e8 as the first sum, the first fitting pair gets in.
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
  // The arguments are checked before images, textures or targets are made, as the steps below use
  // them without further tests.
  if (warp == nullptr || scene == nullptr)
    throw DetectorException("HandDetector::HandDetector(): the Warp or the GLScene is null");
  if (objectModels.empty() || objectModels[0] == nullptr || objectModels[0]->getShapeApp() == nullptr)
    throw DetectorException("HandDetector::HandDetector(): no first object model with a shape");
  if (mParam.imageWidth <= 0 || mParam.imageHeight <= 0)
    throw DetectorException("HandDetector::HandDetector(): image size " + std::to_string(mParam.imageWidth) + " x " +
                            std::to_string(mParam.imageHeight) + " is not positive");
  if (camIdx < 0)
    throw DetectorException("HandDetector::HandDetector(): camera index " + std::to_string(camIdx) + " is negative");
  // The order is fixed: rendering needs the images and the placed model, the features need the
  // rendering, and the segmenter's textures are made from mSmoothImage.
  mPoseEstimation.reset(new modelprojection::PoseEstimation(warp));
  allocateWorkImages();
  placeModelHand();
  renderModelHand();
  extractModelFeatures();
  buildSkinSegmenter();
}

// Format 0 is used here for one channel and format 2 for three; the last argument is the depth in
// bits.
void HandDetector::allocateWorkImages() {
  const int W = mParam.imageWidth, H = mParam.imageHeight;
  mHsvImage.reset(new core::cvdata::Image(W, H, 2, 8));
  mMaskImage.reset(new core::cvdata::Image(W, H, 0, 8));
  mEdgeImage.reset(new core::cvdata::Image(W, H, 0, 8));
  // The distance transform writes 32-bit floating-point values, so an 8-bit image would not do.
  mDistImage.reset(new core::cvdata::Image(W, H, 0, 32));
  mSmoothImage.reset(new core::cvdata::Image(W, H, 2, 8));
  mModelImage.reset(new core::cvdata::Image(W, H, 0, 8));
  // Separate storages let a contour stay valid while defects and lines are computed from it, since
  // each search clears only its own storage.
  mContourStorage.reset(cvCreateMemStorage(0));
  mDefectStorage.reset(cvCreateMemStorage(0));
  mLineStorage.reset(cvCreateMemStorage(0));
  mStructElem.reset(cvCreateStructuringElementEx(5, 5, 2, 2, CV_SHAPE_ELLIPSE));
}

// Gives the model hand its starting pose. The pose dimension alone decides which entries become
// 1.0; for a dimension not listed the vector stays as constructed.
void HandDetector::placeModelHand() {
  mObjectModels[0]->addNewTargets(1, mHandModel);
  boost::shared_ptr<core::State> s0 = mHandModel[0]->state(0);
  const unsigned d = s0->pose()->dimension();
  mModelPose.reset(new math::Vector(d));
  if (d == 4 || d == 9) {
    (*mModelPose)[0] = 1.0;
  } else if (d == 20) {
    for (unsigned i : {0u, 1u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) (*mModelPose)[i] = 1.0;
  }
  s0->setPoseData(*mModelPose);
  // Projections go through the Warp, so it has to be updated after the pose has changed and before
  // a model point is projected or the model is drawn.
  mWarp->warpUpdate(*mHandModel[0]->stateVec(), -1);
}

// Draws the model hand once into mModelImage at the size of a camera frame, which puts the model's
// features and a frame's features on the same pixel scale.
void HandDetector::renderModelHand() {
  modelprojection::GLRenderer renderer(mWarp, mScene);
  renderer.setParameter<int>(modelprojection::GLRenderer::construct_FboWidth, mParam.imageWidth);
  renderer.setParameter<int>(modelprojection::GLRenderer::construct_FboHeight, mParam.imageHeight);
  // White on black makes the rendering look like a segmentation mask, so the contour and distance
  // steps can work on it unchanged.
  renderer.setParameter<std::vector<float>>(modelprojection::GLRenderer::backgroundColour, {0.f, 0.f, 0.f, 0.f});
  renderer.setParameter<std::vector<float>>(modelprojection::GLRenderer::objectColour, {1.f, 1.f, 1.f, 1.f});
  renderer.init();
  // Both lists need one entry per state of the target; the same object model is repeated for each.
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

  // Reads mMaskImage, which is why the rendering was copied there, and sets mPalmCentre, which
  // orderModelFingers needs.
  const double R = computePalmRadius(contour);
  std::vector<CvPoint> points;
  std::vector<bool> isTip;
  detectFingerTips(contour, R, mModelFingers, points, isTip);
  // More than five candidates are accepted for the model, unlike for a frame; orderModelFingers
  // then arranges the first five.
  if (mModelFingers.size() < 5) {
    throw DetectorException("HandDetector::HandDetector(): the model rendering gives " +
                            std::to_string(mModelFingers.size()) + " finger candidates, five are needed");
  }
  // Must come before findBodyCorrespondences, which takes a finger's position in the list as its
  // link number.
  orderModelFingers();
  findModelPoints(points, isTip);

  // detectLines takes its edges from mSmoothImage and not from the image it is handed, so the
  // rendering has to be placed there first.
  cvCvtColor(mModelImage->iplImage(), mSmoothImage->iplImage(), CV_GRAY2BGR);
  detectLines(*mModelImage, mModelLinePoints, mModelLines, contour, R, 1);
  associateLinesToFingers(mModelFingers, R, mModelLines, mModelLinePoints);
  // The two lists only fill the parameter positions; the results are the model point indices
  // stored in the fingers.
  std::vector<std::vector<math::Vector3>> unusedA, unusedB;
  findBodyCorrespondences(R, mModelFingers, mModelLines, unusedA, unusedB);
}

// Projects the model points for each contour point and keeps the index of the nearest.
// mModelPoints grows in step with points, and one model point may be chosen more than once.
void HandDetector::findModelPoints(const std::vector<CvPoint>& points, const std::vector<bool>& isTip) {
  // Tips on the fingers, valleys on the palm (hand pose), any point otherwise.
  const core::cvdata::ShapeAppearance* shape = mObjectModels[0]->getShapeApp();
  const bool handPose = mHandModel[0]->state(0)->pose()->type() == core::cvdata::Pose2DHand::TYPE;
  const std::vector<core::cvdata::ShapeAppearance::Point>& mp = shape->modelPoints();
  if (mp.empty()) throw DetectorException("HandDetector::HandDetector(): the model's shape has no model points");
  for (size_t k = 0; k < points.size(); ++k) {
    // Index 0 stands when no candidate passes the link test below.
    int best = 0;
    double bestDist = 1e8;
    for (size_t i = 0; i < mp.size(); ++i) {
      // Link 0 is the palm and the other links are fingers: a tip skips palm points and a valley
      // skips finger points.
      if (handPose && ((isTip[k] && mp[i].link == 0) || (!isTip[k] && mp[i].link != 0))) continue;
      double u, v;
      projectModelPoint(static_cast<int>(i), mCamIdx, u, v);
      const double dist = std::hypot(u - points[k].x, v - points[k].y);
      if (dist < bestDist) {
        bestDist = dist;
        best = static_cast<int>(i);
      }
    }
    mModelPoints.push_back(best);
  }
}

void HandDetector::buildSkinSegmenter() {
  // The skin mixture over the first two HSV channels.
  mColourModel.reset(new core::cvdata::ColorGMM(2, 2));
  // Each row lists one 2 x 2 matrix as (0,0), (0,1), (1,0), (1,1); the two middle values are equal
  // because a covariance is symmetric.
  const float cov[2][4] = {{7.0789f, -4.2718f, -4.2718f, 95.2812f}, {140.4821f, -6.7907f, -6.7907f, 6.2867f}};
  const float mean[2][2] = {{111.3253f, 114.8166f}, {116.5767f, 111.7613f}};
  const float weight[2] = {0.5027f, 0.4973f};
  const float constant[2] = {281.14f, 309.34f};
  for (unsigned k = 0; k < 2; ++k) {
    math::SquareMatrix c(2), inv(2);
    c(0, 0) = cov[k][0];
    c(0, 1) = cov[k][1];
    c(1, 0) = cov[k][2];
    c(1, 1) = cov[k][3];
    // The colour model takes the covariance and its inverse as separate values, so both must be
    // changed together.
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
  mColourModel->setThreshold(static_cast<double>(1e-9f));
  // Rectangle textures are addressed in pixels and need no power-of-two size, which suits any
  // frame size. The input texture gets its real content at each segmentation.
  mInputTexture.reset(new core::cvdata::TextureGpu(*mSmoothImage, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB));
  mOutputTexture.reset(new core::cvdata::TextureGpu(*mSmoothImage, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB));
  cvprocess::ColorGMM::Param p;
  p.binaryOutput = true;
  // The segmenter is given raw pointers, while the colour model and both textures stay owned by
  // this detector and must outlive it.
  mSegmenter.reset(new cvprocess::ColorGMM(mColourModel.get(), &p));
  mSegmenter->setInputTexture(mInputTexture.get());
  mSegmenter->setOutputTexture(mOutputTexture.get());
}

void HandDetector::MemStorageRelease::operator()(CvMemStorage* s) const { cvReleaseMemStorage(&s); }

void HandDetector::StructElemRelease::operator()(IplConvKernel* k) const { cvReleaseStructuringElement(&k); }

// The segmenter goes first because it was given pointers to the two textures released after it.
HandDetector::~HandDetector() {
  mSegmenter.reset();
  mInputTexture.reset();
  mOutputTexture.reset();
  mContourStorage.reset();
  mDefectStorage.reset();
  mLineStorage.reset();
  mStructElem.reset();
  if (core::util::DebugDisplay::showWindows()) cvDestroyWindow(kWindow);
}

// Projects model point idx with the current pose of the model target and the point's own link. The
// index is not tested, so callers must keep it below the number of model points, and the Warp must
// be up to date.
void HandDetector::projectModelPoint(int idx, int cam, double& u, double& v) {
  const core::cvdata::ShapeAppearance::Point& p = mObjectModels[0]->getShapeApp()->modelPoints()[idx];
  core::cvdata::Pose& pose = *mHandModel[0]->state(0)->pose();
  const double xyz[3] = {p.point[0], p.point[1], p.point[2]};
  double uv[2];
  mWarp->warpPoint(pose, xyz, uv, nullptr, nullptr, cam, p.link);
  u = uv[0];
  v = uv[1];
}

void HandDetector::orderModelFingers() {
  // Five candidates in the order of the defects; the hand order starts after the largest gap
  // between neighbours, as for the image hand. (When the defect list starts right after that
  // gap, this is the reversed list.)
  std::vector<Finger> five(mModelFingers.begin(), mModelFingers.begin() + 5);
  // Gap m lies just before finger m, so the hand starts at the finger before it and runs backwards
  // through the list.
  const int m = largestGap(mPalmCentre, five);
  const int b = m == 0 ? 4 : m - 1;
  // With m = 2 and b = 1 the order is 1, 0, 4, 3, 2. Adding 5 before the second remainder is
  // needed because b - i can be negative: for i = 3, -2 % 5 is -2 and becomes 3.
  for (int i = 0; i < 5; ++i) mModelFingers[i] = five[((b - i) % 5 + 5) % 5];
}

// ---- detection ----

void HandDetector::detect(const core::cvdata::Image& image, const models::TargetPtrVector&,
                          models::TargetPtrVector& out) {
  checkFrame(image, mParam);
  // The smoothed frame feeds both the colour conversion and the later edge search in detectLines,
  // so it must stay unchanged between them.
  cvSmooth(image.iplImage(), mSmoothImage->iplImage(), CV_GAUSSIAN, 3, 3);

  // Manual mode does no image analysis: it appends a target and lets keys shift its pose until
  // space is pressed.
  if (mParam.manualPoseMode) {
    mObjectModels[0]->addNewTargets(1, out);
    const boost::shared_ptr<models::Target> target = out.back();
    core::cvdata::Pose& pose = *target->state(0)->pose();
    math::Vector p(pose.dimension());
    if (pose.dimension() == 9) {
      const double init[9] = {47.0, -0.225, 35.625, 125.4, -0.075, -0.0375, 0.1875, 0.46875, 0.76875};
      p[0] = init[0];
      // Entries 0, 2 and 3 are taken as they stand. The others are converted from radians to
      // degrees, for example entry 1 from -0.225 to about -12.9.
      p[2] = init[2];
      p[3] = init[3];
      for (int i : {1, 4, 5, 6, 7, 8}) p[i] = init[i] * 180.0 / kPi;
    }
    pose.setData(p);
    mWarp->warpUpdate(*target->stateVec(), -1);
    double s = 1.0;
    const bool show = core::util::DebugDisplay::showWindows();
    if (show) cvNamedWindow(kWindow, 1);
    for (;;) {
      // A fresh copy for each round keeps the drawing of the previous pose out of the picture.
      std::unique_ptr<core::cvdata::Image> copy(mSmoothImage->clone());
      // A key source set in mKeys comes before the window. With neither of them a space is
      // assumed, so the loop ends at once instead of waiting for a key that cannot come.
      const int key = mKeys ? mKeys() : (show ? cvWaitKey(0) : ' ');
      if (handleKey(key, p, s)) break;
      // p is the working copy of the pose; the target sees a key's effect only through these
      // calls, and the Warp must follow before drawing.
      pose.setData(p);
      pose.refresh();
      mWarp->warpUpdate(*target->stateVec(), -1);
      output::Output::drawPose(*copy, mObjectModels[0]->getShapeApp(), mWarp, pose, 2, cvScalar(0, 0, 255, 0), true,
                               true, mCamIdx);
      if (show) cvShowImage(kWindow, copy->iplImage());
    }
    return;
  }

  cvCvtColor(mSmoothImage->iplImage(), mHsvImage->iplImage(), CV_BGR2HSV);
  // Overwrites mHsvImage with the segmentation result, so the HSV values are gone afterwards.
  segmentImageByGMM();
  core::cvdata::Image mask(mParam.imageWidth, mParam.imageHeight, 0, 8);
  mask = *mMaskImage;
  CvSeq* contour = findBestContour(mask);
  // Without a contour of positive area the call ends here and out is unchanged.
  if (contour == nullptr) return;

  // Also sets mPalmCentre for this frame, which both the finger order and the palm centre
  // correspondence use.
  const double R = computePalmRadius(contour);
  std::vector<Finger> fingers;
  std::vector<CvPoint> points, linePoints;
  std::vector<bool> isTip;
  std::vector<math::Vector3> lines;
  detectFingerTips(contour, R, fingers, points, isTip);
  detectLines(*mMaskImage, linePoints, lines, contour, R, 1);
  associateLinesToFingers(fingers, R, lines, linePoints);

  std::vector<Finger> hand;
  // The pose is tried only with a complete hand, and out gets a target only when both steps
  // succeed.
  if (associateFingersToHand(fingers, lines, hand) && computePoseFromFingerCorrespondences(hand, lines)) {
    // The solved pose sits in the model target, which keeps it after this call; its data is
    // carried over to the new target through v.
    core::cvdata::Pose& modelPose = *mHandModel[0]->state(0)->pose();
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

// Changes the pose vector and the step scale in place and returns true only for space, which ends
// manual mode.
bool HandDetector::handleKey(int key, math::Vector& p, double& s) {
  // cvWaitKey may set modifier bits above the low byte; they are cut off before comparing.
  const char c = static_cast<char>(key & 0xff);
  if (c == ' ') return true;
  if (c == '+') s *= 2.0;
  if (c == '-') s *= 0.5;
  for (unsigned j = 0; j < p.dimension(); ++j) {
    // A capital letter raises an entry and the small one lowers it: after two '+' the scale s is
    // 4, so 'C' adds 1.2 to p[2].
    if (c == static_cast<char>('A' + j)) {
      p[j] += 0.3 * s;
      std::cout << "pose[" << j << "] = " << p[j] << std::endl;
    } else if (c == static_cast<char>('a' + j)) {
      p[j] -= 0.3 * s;
      std::cout << "pose[" << j << "] = " << p[j] << std::endl;
    }
  }
  return false;
}

// Turns mHsvImage into the binary mask mMaskImage. The texture must be loaded before the segmenter
// runs and read back after it, and mHsvImage serves for both transfers.
void HandDetector::segmentImageByGMM() {
  mInputTexture->load(*mHsvImage);
  mSegmenter->apply();
  mOutputTexture->readBack(*mHsvImage);
  // The segmenter writes (v, v, v): every channel order gives the same grey value.
  cvCvtColor(mHsvImage->iplImage(), mMaskImage->iplImage(), CV_RGB2GRAY);
  IplImage* m = mMaskImage->iplImage();
  // Eroding and then dilating removes specks smaller than the 5 x 5 element; the reverse pair then
  // closes small holes. Specks go first, so that the closing cannot join them to the hand.
  cvErode(m, m, mStructElem.get(), 1);
  cvDilate(m, m, mStructElem.get(), 1);
  cvDilate(m, m, mStructElem.get(), 1);
  cvErode(m, m, mStructElem.get(), 1);
}

// Marks the pixels of mHsvImage whose three channels all lie within the configured limits and
// writes the result to mMaskImage.
void HandDetector::segmentImageByHSVBoxes() {
  const int W = mParam.imageWidth, H = mParam.imageHeight;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const unsigned char* c = (*mHsvImage)(x, y, 0);
      // Both ends of a range belong to it. A minimum above its maximum accepts no pixel, so a hue
      // range cannot wrap around zero.
      const bool in = mParam.hueMin <= c[0] && c[0] <= mParam.hueMax && mParam.satMin <= c[1] &&
                      c[1] <= mParam.satMax && mParam.valMin <= c[2] && c[2] <= mParam.valMax;
      *(*mMaskImage)(x, y, 0) = in ? 255 : 0;
    }
  }
  // A null element means OpenCV's 3 x 3 default; dilating and then eroding closes pinholes.
  cvDilate(mMaskImage->iplImage(), mMaskImage->iplImage(), nullptr, 1);
  cvErode(mMaskImage->iplImage(), mMaskImage->iplImage(), nullptr, 1);
}

// Returns the contour with the largest enclosed area, or null. It lives in mContourStorage and is
// valid until the next call, which clears that storage.
CvSeq* HandDetector::findBestContour(core::cvdata::Image& image) {
  if (image.iplImage() == nullptr || image.iplImage()->nChannels != 1 || image.iplImage()->depth != IPL_DEPTH_8U)
    throw DetectorException("HandDetector::findBestContour(): the image is not 8-bit grey");
  // Clearing invalidates the earlier contours, so the stored list head is reset along with it.
  cvClearMemStorage(mContourStorage.get());
  mContours = nullptr;
  // The contour search writes into its input.
  IplImagePtr work(cvCloneImage(image.iplImage()));
  // The list mode returns outer borders and holes side by side without nesting, all reachable
  // through h_next.
  cvFindContours(work.get(), mContourStorage.get(), &mContours, sizeof(CvContour), CV_RETR_LIST, CV_CHAIN_APPROX_SIMPLE,
                 cvPoint(0, 0));
  work.reset();
  CvSeq* best = nullptr;
  // With a strict comparison against zero, contours without area, such as single points, are never
  // chosen.
  double bestArea = 0.0;
  for (CvSeq* c = mContours; c != nullptr; c = c->h_next) {
    CvMoments m;
    cvMoments(c, &m);
    if (m.m00 > bestArea) {
      bestArea = m.m00;
      best = c;
    }
  }
  return best;
}

// The largest distance to the background is the radius of the biggest circle inside the
// silhouette, and its place is taken as the palm centre. The contour supplies only the search box;
// the distances come from mMaskImage.
double HandDetector::computePalmRadius(CvSeq* contour) {
  // The contour's box, one pixel larger on every side (within the image): the transform takes
  // nothing outside its region for background, and the silhouette touches the box itself.
  const CvRect box = cvBoundingRect(contour, 0);
  // For a box at x = 10 with width 50, x0 is 9 and x1 is 61, so the region covers columns 9 to 60,
  // one beyond the box on either side.
  const int x0 = std::max(0, box.x - 1), y0 = std::max(0, box.y - 1);
  const int x1 = std::min(mMaskImage->width(), box.x + box.width + 1);
  const int y1 = std::min(mMaskImage->height(), box.y + box.height + 1);
  const CvRect b = cvRect(x0, y0, x1 - x0, y1 - y0);
  // The transform fills only the region, but the maximum is searched in the whole image, where
  // values from an earlier hand would otherwise remain.
  cvSetZero(mDistImage->iplImage());
  cvSetImageROI(mMaskImage->iplImage(), b);
  cvSetImageROI(mDistImage->iplImage(), b);
  cvDistTransform(mMaskImage->iplImage(), mDistImage->iplImage(), CV_DIST_L2, 0, nullptr, nullptr, CV_DIST_LABEL_CCOMP);
  // With the regions reset, cvMinMaxLoc reports its position in full image coordinates, so no
  // offset has to be added.
  cvResetImageROI(mMaskImage->iplImage());
  cvResetImageROI(mDistImage->iplImage());
  double minV = 0.0, maxV = 0.0;
  CvPoint minL, maxL;
  cvMinMaxLoc(mDistImage->iplImage(), &minV, &maxV, &minL, &maxL, nullptr);
  mPalmCentre = math::Vector2(maxL.x, maxL.y);
  return maxV;
}

// Walks the convexity defects of the contour, the dents between it and its hull. A dent of fitting
// size gives two tips at its ends and a valley at its deepest point; the limits scale with the
// palm radius R.
void HandDetector::detectFingerTips(CvSeq* contour, double R, std::vector<Finger>& fingers,
                                    std::vector<CvPoint>& points, std::vector<bool>& isTip) {
  if (contour == nullptr || contour->total < 3) return;
  cvClearMemStorage(mDefectStorage.get());
  // The final 0 makes the hull refer to the contour's own points, the form cvConvexityDefects
  // needs.
  CvSeq* hull = cvConvexHull2(contour, mDefectStorage.get(), CV_COUNTER_CLOCKWISE, 0);
  CvSeq* defects = cvConvexityDefects(contour, hull, mDefectStorage.get());
  if (defects == nullptr) return;
  const size_t firstPoint = points.size(), firstFinger = fingers.size();
  bool counted = false;
  for (int i = 0; i < defects->total; ++i) {
    const CvConvexityDefect* d = reinterpret_cast<CvConvexityDefect*>(cvGetSeqElem(defects, i));
    const CvPoint s = *d->start, e = *d->end, v = *d->depth_point;
    // h is the depth of the dent and g the width of its opening.
    const double h = d->depth, g = std::hypot(double(s.x - e.x), double(s.y - e.y));
    // With R = 40, a deep gap is more than 40 pixels deep and less than 160 wide; a shallow one is
    // 6 to 40 deep and 7.2 to 80 wide. Only valleys of deep gaps are used later for the pose.
    const bool deep = h > R && g < 4.0 * R;
    const bool shallow = 0.15 * R <= h && h <= R && 0.18 * R <= g && g <= 2.0 * R;
    if (!deep && !shallow) continue;
    bool merged = false;
    // A start within 0.3 R of the last end belongs to the same finger: with R = 40, less than 12
    // pixels away. The counted flag keeps the test from using points that were in the list before
    // this call.
    if (!points.empty() && counted) {
      CvPoint& q = points.back();
      const float dx = static_cast<float>(q.x - s.x), dy = static_cast<float>(q.y - s.y);
      if (std::sqrt(dx * dx + dy * dy) < static_cast<float>(0.3 * R)) {
        q = cvPoint(static_cast<int>(0.5 * q.x + 0.5 * s.x), static_cast<int>(0.5 * q.y + 0.5 * s.y));
        points.push_back(q);
        isTip.push_back(true);
        Finger& f = fingers.back();
        f.tip = homogeneous(q);
        f.leftValley = homogeneous(v);
        f.hasLeftValley = true;
        f.leftDeepGap = deep;
        merged = true;
      }
    }
    if (!merged) {
      points.push_back(s);
      isTip.push_back(true);
      Finger f;
      f.hasTip = true;
      f.tip = homogeneous(s);
      f.leftValley = homogeneous(v);
      f.hasLeftValley = true;
      f.leftDeepGap = deep;
      fingers.push_back(f);
    }
    // The finger at the end of a gap has that gap's valley on its right; its left valley can come
    // only from the next gap.
    Finger f;
    f.hasTip = true;
    f.tip = homogeneous(e);
    f.rightValley = homogeneous(v);
    f.hasRightValley = true;
    f.rightDeepGap = deep;
    fingers.push_back(f);
    // Merged or not, a counted gap adds three points in the order tip, valley, tip, so the last
    // point is the end of the last counted gap. isTip must grow in step.
    points.push_back(v);
    isTip.push_back(false);
    points.push_back(e);
    isTip.push_back(true);
    counted = true;
  }
  // The hull is closed: when the last counting defect ends where the first one started, that
  // is one finger, not two (the contour happened to start inside the run of fingers).
  if (fingers.size() >= firstFinger + 3 && points.size() >= firstPoint + 6) {
    // Four gaps read from the third finger on give the entries 3, 4, 5, 1, 2, 3. The last one
    // hands its right valley to the first and is dropped, which leaves five.
    Finger& first = fingers[firstFinger];
    const Finger& last = fingers.back();
    const CvPoint a = points[firstPoint], z = points.back();
    const float dx = static_cast<float>(a.x - z.x), dy = static_cast<float>(a.y - z.y);
    if (!first.hasRightValley && last.hasRightValley && !last.hasLeftValley &&
        std::sqrt(dx * dx + dy * dy) < static_cast<float>(0.3 * R)) {
      // The halves are cut off: from (10, 20) and (13, 22) the middle becomes (11, 21).
      const CvPoint mid = cvPoint(static_cast<int>(0.5 * a.x + 0.5 * z.x), static_cast<int>(0.5 * a.y + 0.5 * z.y));
      first.tip = homogeneous(mid);
      first.rightValley = last.rightValley;
      first.hasRightValley = true;
      first.rightDeepGap = last.rightDeepGap;
      points[firstPoint] = mid;
      fingers.pop_back();
      points.pop_back();
      isTip.pop_back();
    }
  }
}

// Appends the straight edges found inside the contour's box. Method 1 looks for segments, other
// values for unbounded lines. Edges come from mSmoothImage, and mMaskImage gives only the size.
void HandDetector::detectLines(core::cvdata::Image&, std::vector<CvPoint>& linePoints,
                               std::vector<math::Vector3>& lines, CvSeq* contour, double R, int method) {
  if (contour == nullptr) return;
  cvClearMemStorage(mLineStorage.get());
  const CvSize size = cvGetSize(mMaskImage->iplImage());
  {
    IplImagePtr colour(cvCreateImage(size, IPL_DEPTH_8U, 3));
    IplImagePtr grey(cvCreateImage(size, IPL_DEPTH_8U, 1));
    cvSmooth(mSmoothImage->iplImage(), colour.get(), CV_GAUSSIAN, 5, 5);
    cvCvtColor(colour.get(), grey.get(), CV_RGB2GRAY);
    cvCanny(grey.get(), mEdgeImage->iplImage(), 30, 80, 3);
  }
  const CvRect b = cvBoundingRect(contour, 0);
  // The region limits the search to the hand. Results are then relative to the box, which is why
  // b.x and b.y are added below.
  cvSetImageROI(mEdgeImage->iplImage(), b);
  if (method == 1) {
    // Length and gap limits follow the palm: with R = 40, a segment needs 8 pixels and may bridge
    // gaps of up to 20.
    CvSeq* segs = cvHoughLines2(mEdgeImage->iplImage(), mLineStorage.get(), CV_HOUGH_PROBABILISTIC, 1, kPi / 180.0, 20,
                                static_cast<int>(0.2 * R), static_cast<int>(0.5 * R));
    for (int i = 0; segs && i < segs->total; ++i) {
      const CvPoint* seg = reinterpret_cast<CvPoint*>(cvGetSeqElem(segs, i));
      const CvPoint p1 = cvPoint(seg[0].x + b.x, seg[0].y + b.y), p2 = cvPoint(seg[1].x + b.x, seg[1].y + b.y);
      math::Vector3 l = homogeneous(p1).cross(homogeneous(p2));
      const double n = std::hypot(l[0], l[1]);
      // Two equal end points give no direction, and dividing by n would fail. Nothing is appended
      // then, so the two lists stay in step.
      if (!(n > 0.0)) continue;
      l *= 1.0 / n;
      // The normal is turned towards positive x, so a positive distance means the point lies right
      // of the line. The segment (5,0) to (5,10) gives (-10, 0, 50), scaled (-1, 0, 5), turned (1,
      // 0, -5); the point (8, 3) then has distance 3.
      if (l[0] < 0.0 || (l[0] == 0.0 && l[1] < 0.0)) l *= -1.0;
      lines.push_back(l);
      // Line i owns the points 2i and 2i + 1; findBodyCorrespondences relies on this layout.
      linePoints.push_back(p1);
      linePoints.push_back(p2);
    }
  } else {
    CvSeq* found = cvHoughLines2(mEdgeImage->iplImage(), mLineStorage.get(), CV_HOUGH_STANDARD, 1, 2.0 * kPi / 180.0,
                                 std::max(1, static_cast<int>(0.3 * R)), 0, 0);
    for (int i = 0; found && i < found->total; ++i) {
      const float* rt = reinterpret_cast<float*>(cvGetSeqElem(found, i));
      const double nx = std::cos(rt[1]), ny = std::sin(rt[1]);
      // The foot of the perpendicular from the box corner onto the line, moved into image
      // coordinates.
      const double fx = b.x + rt[0] * nx, fy = b.y + rt[0] * ny;
      math::Vector3 l(nx, ny, -(nx * fx + ny * fy));
      if (l[0] < 0.0) l *= -1.0;
      lines.push_back(l);
      // An unbounded line has no ends, so two points 1000 pixels to either side of the foot stand
      // in for them.
      linePoints.push_back(cvPoint(cvRound(fx - 1000 * ny), cvRound(fy + 1000 * nx)));
      linePoints.push_back(cvPoint(cvRound(fx + 1000 * ny), cvRound(fy - 1000 * nx)));
    }
  }
  cvResetImageROI(mEdgeImage->iplImage());
}

// Gives fingers a left and a right edge line in two passes: first pairs of nearly parallel lines
// around the tip, then single lines for sides still open. It relies on normals that point towards
// positive x.
void HandDetector::associateLinesToFingers(std::vector<Finger>& fingers, double R, std::vector<math::Vector3>& lines,
                                           std::vector<CvPoint>&) {
  // With R = 40, a line may pass a tip at up to 16 pixels and a valley at up to 28. The tiny lower
  // limit rejects lines through the tip, which have no side.
  const double dMin = 1e-8 * R, dMax = 0.4 * R, dValley = 0.7 * R;
  // Nearly parallel here means within about 13 degrees, where the cosine is above 0.974. The
  // absolute value makes opposite normals count as parallel too.
  std::vector<std::pair<int, int>> pairs;
  for (size_t i = 0; i < lines.size(); ++i)
    for (size_t l = i + 1; l < lines.size(); ++l)
      if (1.0 - std::fabs(lines[i][0] * lines[l][0] + lines[i][1] * lines[l][1]) < 0.02617993877991494)
        pairs.push_back({static_cast<int>(i), static_cast<int>(l)});
  auto within = [&](double r) { return dMin <= std::fabs(r) && std::fabs(r) <= dMax; };

  for (Finger& f : fingers) {
    for (const auto& pq : pairs) {
      const double r = dot3(lines[pq.first], f.tip), t = dot3(lines[pq.second], f.tip);
      // Opposite signs mean that the tip lies between the two lines.
      if (!within(r) || !within(t) || (r > 0) == (t > 0)) continue;
      // A positive distance puts the tip right of the line, so that line is the finger's left
      // edge.
      const int left = r > 0 ? pq.first : pq.second, right = r > 0 ? pq.second : pq.first;
      const double dl = r > 0 ? r : t, dr = r > 0 ? t : r;
      // The narrowest pair around the tip wins; equal sums keep the earlier pair.
      if (!(std::fabs(dl) + std::fabs(dr) < std::fabs(f.leftLineDist) + std::fabs(f.rightLineDist))) continue;
      // A missing valley gets 1e9 and its limit is not tested, so a finger at the end of the hand
      // can still get a pair.
      const double vl = f.hasLeftValley ? dot3(lines[left], f.leftValley) : 1e9;
      const double vr = f.hasRightValley ? dot3(lines[right], f.rightValley) : 1e9;
      if (f.hasLeftValley && std::fabs(vl) > dValley) continue;
      if (f.hasRightValley && std::fabs(vr) > dValley) continue;
      f.leftLineIdx = left;
      f.rightLineIdx = right;
      f.leftLineDist = dl;
      f.rightLineDist = dr;
      f.leftValleyLineDist = vl;
      f.rightValleyLineDist = vr;
    }
  }
  for (Finger& f : fingers) {
    for (size_t n = 0; n < lines.size(); ++n) {
      const double r = dot3(lines[n], f.tip);
      if (!within(r)) continue;
      // A single line needs a valley on its side to be checked against, and a side already filled
      // by a pair is left alone.
      if (r > 0 && f.hasLeftValley && f.leftLineIdx == -1) {
        const double v = dot3(lines[n], f.leftValley);
        if (std::fabs(v) < dValley && std::fabs(v) < std::fabs(f.leftValleyLineDist)) {
          f.leftLineIdx = static_cast<int>(n);
          f.leftLineDist = r;
          f.leftValleyLineDist = v;
        }
      } else if (r <= 0 && f.hasRightValley && f.rightLineIdx == -1) {
        const double v = dot3(lines[n], f.rightValley);
        if (std::fabs(v) < dValley && std::fabs(v) < std::fabs(f.rightValleyLineDist)) {
          f.rightLineIdx = static_cast<int>(n);
          f.rightLineDist = r;
          f.rightValleyLineDist = v;
        }
      }
    }
  }
}

// Accepts exactly five fingers and puts them in the order used for the model, so that hand[s] and
// mModelFingers[s] can be compared. Needs the palm centre of the same frame.
bool HandDetector::associateFingersToHand(std::vector<Finger>& fingers, std::vector<math::Vector3>&,
                                          std::vector<Finger>& hand) {
  if (fingers.size() < 5) {
    std::cout << "less than 5 fingers detected" << std::endl;
    return false;
  }
  if (fingers.size() > 5) {
    std::cout << "more than 5 fingers detected" << std::endl;
    return false;
  }
  const int m = largestGap(mPalmCentre, fingers);
  // The finger before the largest gap comes first: for m = 4, b is 3 and the order is 3, 2, 1, 0,
  // 4.
  const int b = m == 0 ? 4 : m - 1;
  hand.clear();
  for (int i = 0; i < 5; ++i) hand.push_back(fingers[((b - i) % 5 + 5) % 5]);
  return true;
}

// ---- pose ----

void HandDetector::findBodyCorrespondences(double, std::vector<Finger>& fingers, std::vector<math::Vector3>&,
                                           std::vector<std::vector<math::Vector3>>&,
                                           std::vector<std::vector<math::Vector3>>&) {
  const std::vector<core::cvdata::ShapeAppearance::Point>& mp = mObjectModels[0]->getShapeApp()->modelPoints();
  std::vector<double> u(mp.size()), v(mp.size());
  // The projections are computed once and kept, since up to seven searches per finger go through
  // them.
  for (size_t i = 0; i < mp.size(); ++i) projectModelPoint(static_cast<int>(i), mCamIdx, u[i], v[i]);
  // Changes idx and best only for a nearer point on an allowed link, so idx keeps its -1 when
  // nothing fits.
  auto nearest = [&](double x, double y, int link, bool anyFinger, int& idx, double& best) {
    for (size_t i = 0; i < mp.size(); ++i) {
      const bool ok = anyFinger ? mp[i].link != 0 : static_cast<int>(mp[i].link) == link;
      if (!ok) continue;
      const double dist = std::hypot(u[i] - x, v[i] - y);
      if (dist < best) {
        best = dist;
        idx = static_cast<int>(i);
      }
    }
  };
  for (size_t j = 0; j < fingers.size(); ++j) {
    Finger& f = fingers[j];
    double best[7] = {1e6, 1e6, 1e6, 1e6, 1e6, 1e6, 1e6};
    // The finger at position j is searched on link j + 1, which holds only after
    // orderModelFingers. Valleys are searched on link 0, the palm.
    if (f.hasTip) nearest(f.tip[0], f.tip[1], static_cast<int>(j) + 1, false, f.modelTipIdx, best[0]);
    if (f.hasLeftValley) nearest(f.leftValley[0], f.leftValley[1], 0, false, f.modelLeftValleyIdx, best[1]);
    if (f.hasRightValley) nearest(f.rightValley[0], f.rightValley[1], 0, false, f.modelRightValleyIdx, best[2]);
    for (int side = 0; side < 2; ++side) {
      const int line = side == 0 ? f.leftLineIdx : f.rightLineIdx;
      if (line == -1) continue;
      for (int e = 0; e < 2; ++e) {
        // For the right line with index 4 and its second end, this reads point 9 and fills slot 3.
        // Ends may match a point on any finger link.
        const CvPoint& p = mModelLinePoints[2 * line + e];
        nearest(p.x, p.y, 0, true, f.modelLinePointIdx[2 * side + e], best[3 + 2 * side + e]);
      }
    }
  }
}

// Pairs image and model features finger by finger and packs them into the matrices for the pose
// solver. A feature is used only if both hands have it.
void HandDetector::buildCorrespondences(std::vector<Finger>& hand, std::vector<math::Vector3>& lines,
                                        Correspondences& out) {
  assert(hand.size() == 5 && "The number of fingers given for computation is not 5");
  const std::vector<core::cvdata::ShapeAppearance::Point>& mp = mObjectModels[0]->getShapeApp()->modelPoints();
  struct LinePair {
    int a, b;
    math::Vector3 line;
    int link;
  };
  std::vector<std::vector<double>> pts;  // X, Y, Z, x, y, link
  std::vector<LinePair> lns;
  out.palmPairs = 0;
  // A negative link means the model point's own link is used. The result tells whether a pair was
  // added, so that palmPairs counts real entries.
  auto addPoint = [&](int idx, const math::Vector3& img, int link) {
    if (idx < 0 || static_cast<size_t>(idx) >= mp.size()) return false;
    const double l = link < 0 ? static_cast<double>(mp[idx].link) : link;
    pts.push_back({mp[idx].point[0], mp[idx].point[1], mp[idx].point[2], img[0], img[1], l});
    return true;
  };
  auto addLine = [&](int a, int b, int lineIdx, int link) {
    // A line needs two model points and an image line; if any of them is missing, it is left out
    // as a whole.
    if (a < 0 || b < 0 || static_cast<size_t>(a) >= mp.size() || static_cast<size_t>(b) >= mp.size() ||
        lineIdx < 0 || static_cast<size_t>(lineIdx) >= lines.size())
      return;
    lns.push_back({a, b, lines[lineIdx], link});
  };
  for (size_t s = 0; s < 5 && s < mModelFingers.size(); ++s) {
    const Finger& F = hand[s];
    const Finger& M = mModelFingers[s];
    if (F.hasTip && M.hasTip) addPoint(M.modelTipIdx, F.tip, -1);
    // The hand runs against the list order, so two neighbours hold copies of one gap's valley and
    // exact comparison is enough. Counting it twice would give that point double weight.
    if (F.leftDeepGap && M.hasLeftValley) {
      // The right valley of the finger before is the same point: it is in the list already.
      const bool shared = s > 0 && hand[s - 1].rightDeepGap && mModelFingers[s - 1].hasRightValley &&
                          hand[s - 1].rightValley[0] == F.leftValley[0] &&
                          hand[s - 1].rightValley[1] == F.leftValley[1] &&
                          hand[s - 1].rightValley[2] == F.leftValley[2];
      if (!shared && addPoint(M.modelLeftValleyIdx, F.leftValley, 0)) ++out.palmPairs;
    }
    if (F.rightDeepGap && M.hasRightValley && addPoint(M.modelRightValleyIdx, F.rightValley, -1)) ++out.palmPairs;
    if (F.leftLineIdx != -1 && M.leftLineIdx != -1)
      addLine(M.modelLinePointIdx[0], M.modelLinePointIdx[1], F.leftLineIdx, static_cast<int>(s) + 1);
    if (F.rightLineIdx != -1 && M.rightLineIdx != -1)
      addLine(M.modelLinePointIdx[2], M.modelLinePointIdx[3], F.rightLineIdx, static_cast<int>(s) + 1);
  }
  // The palm centre is paired with the model's origin on link 0. It is present in every call but
  // does not count in palmPairs.
  pts.push_back({0.0, 0.0, 0.0, mPalmCentre[0], mPalmCentre[1], 0.0});

  const unsigned n = static_cast<unsigned>(pts.size()), m = static_cast<unsigned>(lns.size());
  out.P3.resize(3, n);
  out.P2.resize(2, n);
  out.pointLinks.resize(n);
  for (unsigned j = 0; j < n; ++j) {
    for (unsigned r = 0; r < 3; ++r) out.P3(r, j) = pts[j][r];
    out.P2(0, j) = pts[j][3];
    out.P2(1, j) = pts[j][4];
    out.pointLinks[j] = pts[j][5];
  }
  // A model line takes two neighbouring columns in L3 and one in Limg, so line i uses L3 columns
  // 2i and 2i + 1.
  out.L3.resize(3, 2 * m);
  out.Limg.resize(3, m);
  out.lineLinks.resize(m);
  for (unsigned i = 0; i < m; ++i) {
    for (unsigned r = 0; r < 3; ++r) {
      out.L3(r, 2 * i) = mp[lns[i].a].point[r];
      out.L3(r, 2 * i + 1) = mp[lns[i].b].point[r];
      out.Limg(r, i) = lns[i].line[r];
    }
    out.lineLinks[i] = lns[i].link;
  }
}

// Solves the model target's pose from the paired features. On success the pose and the Warp agree,
// and the caller reads the result from the model target.
bool HandDetector::computePoseFromFingerCorrespondences(std::vector<Finger>& hand, std::vector<math::Vector3>& lines) {
  assert(hand.size() == 5 && "The number of fingers given for computation is not 5");
  Correspondences c;
  buildCorrespondences(hand, lines, c);
  // Tips alone do not fix the palm, so at least one deep valley must have been paired.
  if (c.palmPairs == 0) {
    std::cout << "Too less palm correspondences found" << std::endl;
    return false;
  }
  core::cvdata::Pose& pose = *mHandModel[0]->state(0)->pose();
  // The camera matrix is stored column by column: K(0, 2) comes from camK[6].
  const std::vector<double>& camK = pose.getCamK(mCamIdx);
  math::Matrix K(3, 3);
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col) K(r, col) = camK[3 * col + r];
  // Without a paired line the solver for points alone is used. Either solver reports failure with
  // -1.
  if (c.lineLinks.dimension() > 0) {
    mWarp->warpUpdate(*mHandModel[0]->stateVec(), -1);
    if (pose.initFromPointsAndLines(c.P3, c.P2, c.L3, c.Limg, K, &c.pointLinks, &c.lineLinks) == -1) {
      std::cout << "Error during initFromPointsAndLines" << std::endl;
      return false;
    }
  } else if (pose.initFromPoints(c.P3, c.P2, K, &c.pointLinks) == -1) {
    std::cout << "Error during initFromPoints" << std::endl;
    return false;
  }
  mWarp->warpUpdate(*mHandModel[0]->stateVec(), -1);
  return true;
}

// Fits the pose to one assignment of image points and sums the pixel distances between projected
// model points and image points. The best error and pose change only when this sum is smaller.
bool HandDetector::computeError(math::Matrix& P3, math::Matrix& P2, math::Vector& links, double& bestError,
                                math::Vector& bestPose, int link) {
  core::State& state = *mHandModel[0]->state(0);
  // The fit writes into the model target even when the result is later rejected, so the caller
  // must put the best pose back at the end.
  if (mPoseEstimation->poseFromPoints(state, P3, P2, mCamIdx, &links, false, 1.0) != 0) return false;
  mWarp->warpUpdate(*mHandModel[0]->stateVec(), -1);
  double e = 0.0;
  for (unsigned k = 0; k < P3.cols() && k < mModelPoints.size(); ++k) {
    // A link other than -1 limits the sum to that link; the fit above still uses every column.
    if (link != -1 && static_cast<int>(links[k]) != link) continue;
    const core::cvdata::ShapeAppearance::Point& p = mObjectModels[0]->getShapeApp()->modelPoints()[mModelPoints[k]];
    const double xyz[3] = {p.point[0], p.point[1], p.point[2]};
    double uv[2];
    mWarp->warpPoint(*state.pose(), xyz, uv, nullptr, nullptr, 0, static_cast<int>(links[k]));
    e += std::hypot(uv[0] - P2(0, k), uv[1] - P2(1, k));
  }
  // The negated comparison also rejects a NaN error.
  if (!(e < bestError)) return false;
  bestError = e;
  bestPose.resize(state.pose()->dimension());
  state.pose()->getData(bestPose);
  return true;
}

// Tries cyclic shifts of the image points against the model points and keeps the pose with the
// smallest error. For a hand pose the valleys are shifted first and then the tips, which needs V +
// T fits instead of V times T.
bool HandDetector::computeBestPose(CvSeq*, std::vector<CvPoint>& points, std::vector<bool>& isTip) {
  const std::vector<core::cvdata::ShapeAppearance::Point>& mp = mObjectModels[0]->getShapeApp()->modelPoints();
  const unsigned N = static_cast<unsigned>(mModelPoints.size());
  if (N == 0 || points.empty() || isTip.size() != points.size()) return false;
  math::Matrix P3(3, N), P2(2, N);
  math::Vector links(N);
  for (unsigned j = 0; j < N; ++j) {
    for (int r = 0; r < 3; ++r) P3(r, j) = mp[mModelPoints[j]].point[r];
    links[j] = mp[mModelPoints[j]].link;
  }
  core::State& state = *mHandModel[0]->state(0);
  double bestError = 1e7;
  math::Vector bestPose(state.pose()->dimension());
  bool found = false;
  auto setColumn = [&](unsigned j, const CvPoint& p) {
    P2(0, j) = p.x;
    P2(1, j) = p.y;
  };
  if (state.pose()->type() == core::cvdata::Pose2DHand::TYPE) {
    std::vector<unsigned> tips, valleys;
    for (unsigned i = 0; i < points.size(); ++i) (isTip[i] ? tips : valleys).push_back(i);
    unsigned fingerColumns = 0;
    for (unsigned j = 0; j < N; ++j) fingerColumns += links[j] > 0 ? 1 : 0;
    // Every model point needs an image point: tips for the finger points, valleys for the palm.
    if (tips.empty() || valleys.empty() || tips.size() < fingerColumns) return false;
    // The tips start in list order so that the matrix is complete while the valleys are being
    // shifted.
    std::vector<unsigned> assign(N, 0), bestAssign(N, 0);
    unsigned t = 0;
    for (unsigned j = 0; j < N; ++j)
      if (links[j] > 0) {
        assign[j] = tips[t++];
        setColumn(j, points[assign[j]]);
      }
    bestAssign = assign;
    const unsigned V = static_cast<unsigned>(valleys.size()), T = static_cast<unsigned>(tips.size());
    for (unsigned m = 0; m < V; ++m) {
      unsigned c = 0;
      for (unsigned j = 0; j < N; ++j)
        if (links[j] == 0) {
          // With four valleys and m = 1, the palm columns get valleys 1, 2, 3, 0; c counts only
          // palm columns.
          assign[j] = valleys[(m + c++) % V];
          setColumn(j, points[assign[j]]);
        }
      // Only palm points are scored here, as the tips have not been matched yet.
      if (computeError(P3, P2, links, bestError, bestPose, 0)) {
        bestAssign = assign;
        found = true;
      }
    }
    // The loop leaves the last shift tried in the columns, so the best one is written back before
    // the tips move.
    for (unsigned j = 0; j < N; ++j) setColumn(j, points[bestAssign[j]]);
    // The next errors cover all links and cannot be compared with palm-only sums, so the limit
    // starts anew.
    bestError = 1e6;
    assign = bestAssign;
    for (unsigned m = 0; m < T; ++m) {
      unsigned c = 0;
      for (unsigned j = 0; j < N; ++j)
        if (links[j] != 0) {
          assign[j] = tips[(m + c++) % T];
          setColumn(j, points[assign[j]]);
        }
      if (computeError(P3, P2, links, bestError, bestPose, -1)) {
        bestAssign = assign;
        found = true;
      }
    }
  } else {
    const unsigned P = static_cast<unsigned>(points.size());
    for (unsigned i = 0; i < P; ++i) {
      // With six points and i = 4, the columns get points 4, 5, 0, 1 and so on.
      for (unsigned j = 0; j < N; ++j) setColumn(j, points[(i + j) % P]);
      // The call stands left of the or, because it would be skipped once found is true.
      found = computeError(P3, P2, links, bestError, bestPose, -1) || found;
    }
  }
  if (!found) return false;
  // The target still holds the last attempt, not the best one.
  state.pose()->setData(bestPose);
  mWarp->warpUpdate(*mHandModel[0]->stateVec(), -1);
  return true;
}

// ---- debug drawings ----

void HandDetector::drawLineWithColor(core::cvdata::Image& image, math::Vector3& line, CvScalar colour) {
  if (std::fabs(line[0]) < 1e-12) return;  // parallel to the rows: no point on row 0
  const double h = image.height();
  // Cuts the line with row 0 and with row h by solving for x; (1, 0, -5) gives x = 5 at both.
  // cvLine clips ends outside the image.
  const CvPoint a = cvPoint(cvRound(-line[2] / line[0]), 0);
  const CvPoint b = cvPoint(cvRound(-(line[2] + line[1] * h) / line[0]), static_cast<int>(h));
  cvLine(image.iplImage(), a, b, colour, 1, 16, 0);
}

void HandDetector::drawLinesIntoImage(core::cvdata::Image& image, std::vector<math::Vector3>& lines,
                                      std::vector<CvPoint>* points) {
  // Point pairs draw the segments as found; without them the lines run over the full height.
  if (points) {
    for (size_t i = 0; i + 1 < points->size(); i += 2)
      cvLine(image.iplImage(), (*points)[i], (*points)[i + 1], cvScalar(0, 0, 255, 0), 1, 8, 0);
  } else {
    for (math::Vector3& l : lines) drawLineWithColor(image, l, cvScalar(0, 0, 255, 0));
  }
}

void HandDetector::drawResultIntoImage(core::cvdata::Image& image, math::Matrix& P3, math::Matrix& P2,
                                       math::Vector& links) {
  core::cvdata::Pose& pose = *mHandModel[0]->state(0)->pose();
  output::Output::drawPose(image, mObjectModels[0]->getShapeApp(), mWarp, pose, 3, cvScalar(0, 0, 255, 0), true,
                           true, mCamIdx);
  for (unsigned k = 0; k < P3.cols() && k < P2.cols(); ++k) {
    const double xyz[3] = {P3(0, k), P3(1, k), P3(2, k)};
    double uv[2];
    // A pair without a stored link is drawn as a palm point.
    const int link = k < links.dimension() ? static_cast<int>(links[k]) : 0;
    mWarp->warpPoint(pose, xyz, uv, nullptr, nullptr, mCamIdx, link);
    const CvPoint model = cvPoint(cvRound(uv[0]), cvRound(uv[1])), img = cvPoint(cvRound(P2(0, k)), cvRound(P2(1, k)));
    // The larger circle is the projected model point and the smaller one the image point; the line
    // between them shows the remaining error.
    cvCircle(image.iplImage(), model, 5, cvScalar(0, 0, 255, 0), 1, 8, 0);
    cvCircle(image.iplImage(), img, 3, cvScalar(0, 255, 255, 0), 1, 8, 0);
    cvLine(image.iplImage(), model, img, cvScalar(0, 0, 255, 0), 2, 8, 0);
  }
}

void HandDetector::drawCorrespondences(core::cvdata::Image& image, math::Matrix& P3, math::Matrix& P2, math::Matrix&,
                                       math::Matrix&, math::Vector& pointLinks, math::Vector&) {
  drawResultIntoImage(image, P3, P2, pointLinks);
  // Highgui paints the window only when its events are handled, for example in cvWaitKey.
  if (core::util::DebugDisplay::showWindows()) {
    cvNamedWindow(kCorrespondenceWindow, 1);
    cvShowImage(kCorrespondenceWindow, image.iplImage());
  }
}

void HandDetector::drawFingerCorrespondences(core::cvdata::Image& image, std::vector<Finger>& imageFingers,
                                             std::vector<Finger>& modelFingers, std::vector<math::Vector3>& lines) {
  const CvScalar palette[10] = {cvScalar(255, 0, 0),   cvScalar(0, 255, 0),   cvScalar(0, 0, 255),
                                cvScalar(255, 255, 0), cvScalar(255, 0, 255), cvScalar(0, 255, 255),
                                cvScalar(128, 0, 255), cvScalar(255, 128, 0), cvScalar(0, 128, 255),
                                cvScalar(128, 255, 0)};
  const int W = image.width(), H = image.height();
  // The frame goes to the upper left and the model rendering to the upper right.
  core::cvdata::Image composite(2 * W, 2 * H, 2, 8);
  cvSetZero(composite.iplImage());
  IplImage* c = composite.iplImage();
  // cvCopy and cvCvtColor need equal sizes, and the region makes the quarter count as the whole
  // image.
  cvSetImageROI(c, cvRect(0, 0, W, H));
  if (image.iplImage()->nChannels == 3) {
    cvCopy(image.iplImage(), c);
  } else {
    cvCvtColor(image.iplImage(), c, CV_GRAY2BGR);
  }
  cvResetImageROI(c);
  if (mModelImage->width() <= W && mModelImage->height() <= H) {
    cvSetImageROI(c, cvRect(W, 0, mModelImage->width(), mModelImage->height()));
    cvCvtColor(mModelImage->iplImage(), c, CV_GRAY2BGR);
    cvResetImageROI(c);
  }
  auto drawHand = [&](std::vector<Finger>& fingers, std::vector<math::Vector3>& ls, int dx) {
    for (size_t k = 0; k < fingers.size(); ++k) {
      // Equal positions share a colour in both hands, so paired fingers can be recognised; colours
      // repeat after ten.
      const CvScalar col = palette[k % 10];
      const Finger& f = fingers[k];
      if (f.hasTip) cvCircle(c, cvPoint(cvRound(f.tip[0]) + dx, cvRound(f.tip[1])), 4, col, 1, 8, 0);
      if (f.hasLeftValley) cvCircle(c, cvPoint(cvRound(f.leftValley[0]) + dx, cvRound(f.leftValley[1])), 4, col, 1, 8, 0);
      if (f.hasRightValley)
        cvCircle(c, cvPoint(cvRound(f.rightValley[0]) + dx, cvRound(f.rightValley[1])), 4, col, 1, 8, 0);
      for (int idx : {f.leftLineIdx, f.rightLineIdx}) {
        if (idx < 0 || static_cast<size_t>(idx) >= ls.size()) continue;
        // The line in the composite's coordinates: shifted right by dx.
        math::Vector3 l(ls[idx][0], ls[idx][1], ls[idx][2] - ls[idx][0] * dx);
        drawLineWithColor(composite, l, col);
      }
    }
  };
  drawHand(imageFingers, lines, 0);
  drawHand(modelFingers, mModelLines, W);
  if (core::util::DebugDisplay::showWindows()) {
    cvNamedWindow(kCorrespondenceWindow, 1);
    cvShowImage(kCorrespondenceWindow, c);
  }
}

}  // namespace detector
}  // namespace zorvek
