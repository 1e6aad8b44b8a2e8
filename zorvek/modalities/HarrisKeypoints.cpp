#include "zorvek/modalities/HarrisKeypoints.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/cvprocess/CvtColour.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Transform.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "zorvek/modelprojection/PoseEstimation.h"
#include "zorvek/modelprojection/WarpBack.h"
#include "zorvek/models/ObjModel.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <iostream>
#include <memory>
#include <string>

namespace zorvek {
namespace modalities {

using core::cvdata::Image;
using core::cvdata::T_MEAS_FEAT;
using core::cvdata::T_MEAS_OBJ;

std::vector<boost::shared_ptr<Image>> HarrisKeypoints::mHarrisKeypointsStaticDataImage;
std::vector<boost::shared_ptr<HarrisKeypoints::KeypointSet>> HarrisKeypoints::mHarrisKeypointsStaticKeypoints;

namespace {
constexpr int kDefaultMaxKeypoints = 1000;
constexpr int kDefaultPatchSize = 25;

// 4 x 4 matrix from 16 column-major values.
cv::Matx44d fromColumnMajor(const std::vector<double>& v) {
  cv::Matx44d m;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m(r, c) = v[static_cast<size_t>(4 * c + r)];
  return m;
}

// Patch correlation: sum of the products of corresponding elements, in row-major order.
double patchScore(const double* a, const double* b, size_t n) {
  double s = 0.0;
  for (size_t k = 0; k < n; ++k) s += a[k] * b[k];
  return s;
}

// Bilinear sample of a one-channel float image at `at`, as cv::getRectSubPix gives it for a 1 x 1
// window (the same single-precision weights and sum order); outside the interior it asks
// getRectSubPix itself, for its border handling.
float subPixel(const cv::Mat& img, cv::Point2f at, cv::Mat& scratch) {
  const int ix = cvFloor(at.x), iy = cvFloor(at.y);
  if (ix < 0 || ix >= img.cols - 1 || iy < 0 || iy >= img.rows - 1) {
    cv::getRectSubPix(img, cv::Size(1, 1), at, scratch, CV_32F);
    return scratch.at<float>(0, 0);
  }
  const float a = at.x - static_cast<float>(ix), b = at.y - static_cast<float>(iy);
  const float a11 = (1.f - a) * (1.f - b), a12 = a * (1.f - b), a21 = (1.f - a) * b, a22 = a * b;
  const float* p = img.ptr<float>(iy) + ix;
  const float* q = img.ptr<float>(iy + 1) + ix;
  return p[0] * a11 + p[1] * a12 + q[0] * a21 + q[1] * a22;
}

// Image keypoints bucketed into square cells of one search radius, so that a model keypoint's
// candidates come from the 3 x 3 cells around its prediction instead of every keypoint.
class KeypointGrid {
public:
  KeypointGrid(const std::vector<cv::Point2d>& pos, double cell) : mCell(cell) {
    double minX = 0.0, minY = 0.0, maxX = 0.0, maxY = 0.0;
    for (size_t j = 0; j < pos.size(); ++j) {
      if (j == 0 || pos[j].x < minX) minX = pos[j].x;
      if (j == 0 || pos[j].y < minY) minY = pos[j].y;
      if (j == 0 || pos[j].x > maxX) maxX = pos[j].x;
      if (j == 0 || pos[j].y > maxY) maxY = pos[j].y;
    }
    mOriginX = minX;
    mOriginY = minY;
    // At most 512 cells a side, however far apart the keypoints lie.
    mCell = std::max({mCell, (maxX - minX) / 512.0, (maxY - minY) / 512.0});
    cell = mCell;
    mCols = static_cast<int>((maxX - minX) / cell) + 1;
    mRows = static_cast<int>((maxY - minY) / cell) + 1;
    // Counting sort by cell; within a cell the keypoints stay in index order.
    mStart.assign(static_cast<size_t>(mCols * mRows + 1), 0);
    std::vector<int> cellOf(pos.size());
    for (size_t j = 0; j < pos.size(); ++j) {
      cellOf[j] = cellIndex(pos[j].x, pos[j].y);
      ++mStart[static_cast<size_t>(cellOf[j]) + 1];
    }
    for (size_t c = 1; c < mStart.size(); ++c) mStart[c] += mStart[c - 1];
    mEntries.resize(pos.size());
    std::vector<int> fill(mStart.begin(), mStart.end() - 1);
    for (size_t j = 0; j < pos.size(); ++j) mEntries[static_cast<size_t>(fill[static_cast<size_t>(cellOf[j])]++)] = static_cast<int>(j);
  }

  // Indices, ascending, of the keypoints in the cells within one cell of the point's cell: a
  // superset of those closer than the cell size.
  void near(double x, double y, std::vector<int>& out) const {
    out.clear();
    const double gx = std::floor((x - mOriginX) / mCell), gy = std::floor((y - mOriginY) / mCell);
    if (!(gx >= -1.0 && gx <= mCols && gy >= -1.0 && gy <= mRows)) return;
    const int cx = static_cast<int>(gx), cy = static_cast<int>(gy);
    for (int r = std::max(cy - 1, 0); r <= std::min(cy + 1, mRows - 1); ++r)
      for (int c = std::max(cx - 1, 0); c <= std::min(cx + 1, mCols - 1); ++c) {
        const size_t cell = static_cast<size_t>(r * mCols + c);
        out.insert(out.end(), mEntries.begin() + mStart[cell], mEntries.begin() + mStart[cell + 1]);
      }
    std::sort(out.begin(), out.end());
  }

private:
  int cellIndex(double x, double y) const {
    const int c = std::min(static_cast<int>((x - mOriginX) / mCell), mCols - 1);
    const int r = std::min(static_cast<int>((y - mOriginY) / mCell), mRows - 1);
    return r * mCols + c;
  }

  double mCell, mOriginX = 0.0, mOriginY = 0.0;
  int mCols = 1, mRows = 1;
  std::vector<int> mStart, mEntries;
};

int targetIdOf(const models::Target& t) { return static_cast<int>(t.getTargetId()); }

void cross(cv::Mat& img, const math::Vector2& p, const cv::Scalar& colour) {
  const int x = cvRound(p[0]), y = cvRound(p[1]);
  cv::line(img, cv::Point(x, y - 5), cv::Point(x, y + 5), colour, 1, cv::LINE_8);
  cv::line(img, cv::Point(x - 5, y), cv::Point(x + 5, y), colour, 1, cv::LINE_8);
}

cv::Point rounded(const math::Vector2& p) { return cv::Point(cvRound(p[0]), cvRound(p[1])); }

const cv::Scalar kOnlineColour(255, 0, 255, 0);
const cv::Scalar kOfflineColour(255, 0, 0, 0);
const cv::Scalar kCurrentColour(0, 255, 0, 0);
}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction, copying, init

void HarrisKeypoints::registerParameters(const HarrisKeypoints* s) {
  auto b = [&](unsigned id, bool d) { addParameter<bool>(id, s ? s->getParameter<bool>(id) : d); };
  auto dbl = [&](unsigned id, double d) { addParameter<double>(id, s ? s->getParameter<double>(id) : d); };
  auto i = [&](unsigned id, int d) { addParameter<int>(id, s ? s->getParameter<int>(id) : d); };
  b(useJacobians, false);
  dbl(minCornerDistance, 10.0);
  dbl(cornerQualityLevel, 0.001);
  dbl(searchRadius, 20.0);
  dbl(nccThreshold, 0.4);
  dbl(offlineMeasStdDev, 0.1);
  dbl(onlineMeasStdDev, 0.1);
  dbl(objMeasStdDev, 1.0);
  addParameter<math::Transform>(keyframeDistWeights,
                                s ? s->getParameter<math::Transform>(keyframeDistWeights) : math::Transform());
  b(useKeyframeDistWeights, false);
  i(maxKeyframes, 100);
  b(renderKeyframes, false);
  dbl(newKeyframeDist, -1.0);
  dbl(discardKeyframeDist, -1.0);
  i(construct_MaxKeypoints, kDefaultMaxKeypoints);
  i(construct_PatchSize, kDefaultPatchSize);
}

HarrisKeypoints::HarrisKeypoints(modelprojection::WarpBack* warpBack, int cam, modelprojection::GLRenderer* renderer)
    : Modality(warpBack, cam),
      mRenderer(renderer),
      mGreyImage(nullptr),
      mEigImage(nullptr),
      mTempImage(nullptr),
      mFloatImage(nullptr),
      mZeroMeanImage(nullptr),
      mCorners(nullptr),
      mPoseEstimation(nullptr) {
  if (cam < 0) throw ModalitiesException("ERROR: HarrisKeypoints needs a camera index, not a negative one!");
  registerParameters(nullptr);
  Modality::init();
  int w = 0, h = 0;
  cameraSize(w, h);
  const size_t n = mWarpBack->getImageSensorCount();
  mHarrisKeypointsStaticDataImage.resize(n);
  mHarrisKeypointsStaticKeypoints.resize(n);
  mHarrisKeypointsStaticDataImage[static_cast<size_t>(cam)].reset(new Image(w, h, 2, 8));
  mHarrisKeypointsStaticKeypoints[static_cast<size_t>(cam)].reset(
      new KeypointSet(w, h, getParameter<int>(construct_PatchSize), getParameter<int>(construct_MaxKeypoints)));
}

HarrisKeypoints::HarrisKeypoints(const HarrisKeypoints& other)
    : Modality(other),
      mRenderer(other.mRenderer),
      mGreyImage(nullptr),
      mEigImage(nullptr),
      mTempImage(nullptr),
      mFloatImage(nullptr),
      mZeroMeanImage(nullptr),
      mCorners(nullptr),
      mPoseEstimation(nullptr) {
  registerParameters(&other);
  init();
  for (const auto& e : other.mOnlineKeypoints) mOnlineKeypoints[e.first] = e.second->clone();
  for (const auto& e : other.mOfflineKeypoints) mOfflineKeypoints[e.first] = e.second->clone();
  for (HarrisKeyframe* kf : other.mKeyframes) {
    if (kf == nullptr) continue;
    mKeyframes.push_back(kf->clone());
    mKeyframes.back()->mParent = this;  // the keyframe's owner, which outlives it
  }
}

HarrisKeypoints::~HarrisKeypoints() {
  for (auto& e : mOnlineKeypoints) delete e.second;
  for (auto& e : mOfflineKeypoints) delete e.second;
  for (HarrisKeyframe* kf : mKeyframes) delete kf;
  delete mGreyImage;
  delete mEigImage;
  delete mTempImage;
  delete mFloatImage;
  delete mZeroMeanImage;
  delete[] mCorners;
  delete mPoseEstimation;
}

void HarrisKeypoints::cameraSize(int& w, int& h) const {
  mWarpBack->getImageSensor(static_cast<unsigned>(mCamIdx))->projectionLayerSize(w, h);
}

void HarrisKeypoints::requireInit(const char* operation) const {
  if (mGreyImage == nullptr)
    throw ModalitiesException(std::string("ERROR: HarrisKeypoints::") + operation + "(): init() has not run!");
}

HarrisKeypoints::KeypointSet* HarrisKeypoints::newSet() const {
  int w = 0, h = 0;
  cameraSize(w, h);
  return new KeypointSet(w, h, getParameter<int>(construct_PatchSize), getParameter<int>(construct_MaxKeypoints));
}

void HarrisKeypoints::init() {
  Modality::init();
  const int p = getParameter<int>(construct_PatchSize);
  const int maxKp = getParameter<int>(construct_MaxKeypoints);
  if (p <= 0 || p % 2 == 0) throw ModalitiesException("ERROR: HarrisKeypoints: the patch size must be odd and positive!");
  if (maxKp <= 0) throw ModalitiesException("ERROR: HarrisKeypoints: the number of keypoints must be positive!");
  int w = 0, h = 0;
  cameraSize(w, h);

  delete mPoseEstimation;
  mPoseEstimation = nullptr;
  mPoseEstimation = new modelprojection::PoseEstimation(mWarpBack);
  for (Image** img : {&mGreyImage, &mEigImage, &mTempImage, &mFloatImage, &mZeroMeanImage}) {
    delete *img;
    *img = nullptr;
  }
  mGreyImage = new Image(w, h, 0, 8);
  mEigImage = new Image(w, h, 0, 32);
  mTempImage = new Image(w, h, 0, 32);
  mFloatImage = new Image(w, h, 0, 32);
  mZeroMeanImage = new Image(w, h, 0, 32);
  delete[] mCorners;
  mCorners = nullptr;
  mCorners = new CvPoint2D32f[static_cast<size_t>(maxKp)];

  // Every set in use shares one side and never holds more than its capacity: the camera's
  // current set follows the offline parameters.
  boost::shared_ptr<KeypointSet>& current = mHarrisKeypointsStaticKeypoints[static_cast<size_t>(mCamIdx)];
  if (!current || current->patchSide() != p || current->capacity() != maxKp) current.reset(newSet());
}

// ---------------------------------------------------------------------------------------------
// Detection and back-projection

int HarrisKeypoints::preProcess(const Image& image) {
  requireInit("preProcess");
  Image& stored = *mHarrisKeypointsStaticDataImage[static_cast<size_t>(mCamIdx)];
  stored = image;
  detectKeypoints(stored, mZeroMeanImage, mHarrisKeypointsStaticKeypoints[static_cast<size_t>(mCamIdx)].get(), nullptr);
  return 0;
}

void HarrisKeypoints::detectKeypoints(const Image& image, Image* zeroMean, KeypointSet* keypoints, Image* mask) {
  requireInit("detectKeypoints");
  const int p = getParameter<int>(construct_PatchSize);
  const int w = image.width(), h = image.height();
  if (w != mGreyImage->width() || h != mGreyImage->height() || zeroMean == nullptr || keypoints == nullptr ||
      zeroMean->width() != w || zeroMean->height() != h || (mask && (mask->width() != w || mask->height() != h)))
    throw ModalitiesException("ERROR: HarrisKeypoints::detectKeypoints(): images must have the camera size!");

  cvprocess::CvtColour::cvtColour(image, 4, 2, *mGreyImage);
  cvConvertScale(mGreyImage->iplImage(), mFloatImage->iplImage(), 1.0, 0.0);
  // Zero-mean image: the grey values less their p x p local mean.
  cvSmooth(mFloatImage->iplImage(), zeroMean->iplImage(), CV_BLUR, p, p);
  cvSub(mFloatImage->iplImage(), zeroMean->iplImage(), zeroMean->iplImage());

  const int maxCorners = std::min(getParameter<int>(construct_MaxKeypoints), keypoints->capacity());
  std::vector<cv::Point2f> corners;
  if (maxCorners > 0)
    cv::goodFeaturesToTrack(mGreyImage->mat(), corners, maxCorners, getParameter<double>(cornerQualityLevel),
                            getParameter<double>(minCornerDistance), cv::noArray(), 3, true, 0.04);
  for (size_t i = 0; i < corners.size(); ++i) mCorners[i] = cvPoint2D32f(corners[i].x, corners[i].y);

  const int b = (p - 1) / 2;
  const cv::Mat zm = zeroMean->mat();
  const cv::Mat maskMat = mask ? mask->mat() : cv::Mat();
  int n = 0;
  for (size_t i = 0; i < corners.size() && n < keypoints->capacity(); ++i) {
    const double cx = mCorners[i].x, cy = mCorners[i].y;
    const int x = static_cast<int>(cx + 0.5), y = static_cast<int>(cy + 0.5);
    if (x < b || x >= w - b || y < b || y >= h - b) continue;
    const cv::Rect rect(x - b, y - b, p, p);
    if (mask && cv::sum(maskMat(rect))[0] != 0.0) continue;
    KeypointSet::HarrisInfo* kp = keypoints->getKeypoint(n);
    kp->pos[0] = cx;
    kp->pos[1] = cy;
    cv::Mat patch = kp->patch->mat();
    zm(rect).convertTo(patch, CV_64F);
    cv::normalize(patch, patch, 1.0, 0.0, cv::NORM_L2);
    ++n;
  }
  keypoints->setDimension(static_cast<size_t>(n));
}

void HarrisKeypoints::backProjectKeypoints(std::vector<KeypointSet*>& sets, const models::TargetPtrVector& targets) {
  modelprojection::WarpBack::StateVector states;
  modelprojection::WarpBack::ModelVector models;
  std::vector<int> targetIds;
  for (const auto& t : targets) {
    states.push_back(t->outputState());
    models.push_back(t->objModel());
    targetIds.push_back(targetIdOf(*t));
  }
  std::vector<math::Vector2> pointStore;
  std::vector<math::Vector4> objStore, normalStore;
  std::vector<int> ids, linkIds;
  for (KeypointSet* set : sets)
    for (unsigned k = 0; k < set->getDimension(); ++k) {
      pointStore.push_back(set->getKeypoint(static_cast<int>(k))->pos);
      ids.push_back(set->getKeypoint(static_cast<int>(k))->targetId);
      linkIds.push_back(-1);
    }
  objStore.resize(pointStore.size());
  normalStore.resize(pointStore.size());
  std::vector<math::Vector2*> points;
  std::vector<math::Vector4*> objPts, normals;
  for (size_t m = 0; m < pointStore.size(); ++m) {
    points.push_back(&pointStore[m]);
    objPts.push_back(&objStore[m]);
    normals.push_back(&normalStore[m]);
  }
  mWarpBack->backWarpPoints(states, models, targetIds, points, objPts, normals, ids, linkIds, mCamIdx);

  size_t m = 0;
  for (KeypointSet* set : sets)
    for (unsigned k = 0; k < set->getDimension(); ++k, ++m) {
      KeypointSet::HarrisInfo* kp = set->getKeypoint(static_cast<int>(k));
      kp->linkId = linkIds[m];
      kp->targetId = ids[m];
      if (ids[m] >= 0) {
        kp->point3D = objStore[m];
        kp->normal = normalStore[m];
      }
    }
}

int HarrisKeypoints::updateModelFeatures(const models::TargetPtrVector& targets) {
  requireInit("updateModelFeatures");
  KeypointSet* current = mHarrisKeypointsStaticKeypoints[static_cast<size_t>(mCamIdx)].get();
  std::vector<KeypointSet*> sets{current};
  backProjectKeypoints(sets, targets);
  for (auto& e : mOnlineKeypoints) e.second->setDimension(0);
  for (unsigned k = 0; k < current->getDimension(); ++k) {
    KeypointSet::HarrisInfo* kp = current->getKeypoint(static_cast<int>(k));
    if (kp->targetId < 0) continue;
    KeypointSet*& set = mOnlineKeypoints[kp->targetId];
    if (set == nullptr) set = newSet();
    const unsigned n = set->getDimension();
    if (n >= static_cast<unsigned>(set->capacity())) continue;
    *set->getKeypoint(static_cast<int>(n)) = *kp;
    set->setDimension(n + 1);
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Keyframes

HarrisKeypoints::HarrisKeyframe::HarrisKeyframe(const boost::shared_ptr<models::Target>& target,
                                                modelprojection::WarpBack* warpBack, HarrisKeypoints* parent,
                                                Image* image)
    : mImage(nullptr),
      mZeroMeanImage(nullptr),
      mMask(nullptr),
      mKeypoints(nullptr),
      mCamIdx(parent->mCamIdx),
      mWarpBack(warpBack),
      mParent(parent) {
  if (target->nofStates() > 1)
    throw ModalitiesException("ERROR: Harris keyframe supports only targets with single-state distribution!");
  mTarget.reset(target->clone());
  try {
    mWarpBack->warpUpdate(*mTarget->stateVec(), mCamIdx);
    mWarpBack->warpUpdate(*mTarget->outputState(), mCamIdx);
    if (image) mImage = image->clone();
    int w = 0, h = 0;
    mParent->cameraSize(w, h);
    mKeypoints = new KeypointSet(w, h, mParent->getParameter<int>(construct_PatchSize),
                                 mParent->getParameter<int>(construct_MaxKeypoints));
    mZeroMeanImage = new Image(w, h, 0, 32);
    initKeyFrame();
  } catch (...) {
    delete mImage;
    delete mMask;
    delete mKeypoints;
    delete mZeroMeanImage;
    throw;
  }
}

HarrisKeypoints::HarrisKeyframe::HarrisKeyframe(const HarrisKeyframe& other)
    : mImage(other.mImage ? other.mImage->clone() : nullptr),
      mZeroMeanImage(other.mZeroMeanImage ? other.mZeroMeanImage->clone() : nullptr),
      mMask(other.mMask ? other.mMask->clone() : nullptr),
      mTarget(other.mTarget->clone()),
      mKeypoints(new KeypointSet(*other.mKeypoints)),
      mCamIdx(other.mCamIdx),
      mWarpBack(other.mWarpBack),
      mParent(other.mParent) {
  mWarpBack->warpUpdate(*mTarget->stateVec(), mCamIdx);
  mWarpBack->warpUpdate(*mTarget->outputState(), mCamIdx);
}

HarrisKeypoints::HarrisKeyframe::~HarrisKeyframe() {
  delete mImage;
  delete mMask;
  delete mKeypoints;
  delete mZeroMeanImage;
}

void HarrisKeypoints::HarrisKeyframe::initKeyFrame() {
  boost::shared_ptr<models::Target> view(mTarget->clone());
  modelprojection::GLRenderer::StateVector states{view->state(0)};
  modelprojection::GLRenderer::ModelVector models{view->objModel()};
  mWarpBack->warpUpdate(*states[0], -1);
  int w = 0, h = 0;
  mParent->cameraSize(w, h);
  std::vector<int> links(states.size(), -1);
  modelprojection::GLRenderer* renderer = mParent->mRenderer;
  if (mImage == nullptr) {
    if (renderer == nullptr)
      throw ModalitiesException("ERROR: Neither a keyframe is provided, nor a renderer to generate it!!!");
    mImage = new Image(w, h, 2, 8);
    // The renderer delivers OpenCV's BGR order already, the order of the camera frames.
    renderer->drawObjectsIntoImage(states, models, mCamIdx, links, *mImage, modelprojection::GLRenderer::DRAW_TEXTURED,
                                   modelprojection::GLRenderer::HIDDEN_SHOW, nullptr, false);
  }
  mMask = new Image(w, h, 0, 8);
  if (renderer) {
    Image silhouette(w, h, 2, 8);
    renderer->drawObjectsIntoImage(states, models, mCamIdx, links, silhouette, modelprojection::GLRenderer::DRAW_FILLED,
                                   modelprojection::GLRenderer::HIDDEN_SHOW, nullptr, false);
    cv::Mat mask = mMask->mat();
    cv::cvtColor(silhouette.mat(), mask, cv::COLOR_BGR2GRAY);
    cv::bitwise_not(mask, mask);
  } else {
    mMask->mat().setTo(0);
  }
}

void HarrisKeypoints::addKeyFrame(const boost::shared_ptr<models::Target>& target, Image* image) {
  requireInit("addKeyFrame");
  if (image) {
    int w = 0, h = 0;
    cameraSize(w, h);
    assert(image->width() == w && image->height() == h &&
           "ERROR: the input image has wrong size w.r.t. this modality camera!");
  }
  HarrisKeyframe* kf = new HarrisKeyframe(target, mWarpBack, this, image);
  mKeyframes.push_back(kf);
  mBackProjectedKeyframes.clear();
  detectKeypoints(*kf->mImage, kf->mZeroMeanImage, kf->mKeypoints, kf->mMask);
  for (unsigned k = 0; k < kf->mKeypoints->getDimension(); ++k)
    kf->mKeypoints->getKeypoint(static_cast<int>(k))->targetId = targetIdOf(*target);
}

void HarrisKeypoints::removeAllKeyframes() {
  for (HarrisKeyframe* kf : mKeyframes) delete kf;
  mKeyframes.clear();
  mBackProjectedKeyframes.clear();
}

double HarrisKeypoints::keyframeDistance(const std::vector<double>& camT, const std::vector<double>& keyT) const {
  const cv::Matx44d D = fromColumnMajor(camT).inv(cv::DECOMP_LU) * fromColumnMajor(keyT);
  const bool weighted = getParameter<bool>(useKeyframeDistWeights);
  const math::Transform W = getParameter<math::Transform>(keyframeDistWeights);
  double sum = 0.0;
  for (unsigned r = 0; r < 4; ++r)
    for (unsigned c = 0; c < 4; ++c) {
      const double d = D(static_cast<int>(r), static_cast<int>(c)) - (r == c ? 1.0 : 0.0);
      const double wt = weighted ? W(r, c) : 1.0;
      sum += d * d * wt * wt;
    }
  return std::sqrt(sum);
}

int HarrisKeypoints::sampleModelFeatures(const models::TargetPtrVector& targets) {
  requireInit("sampleModelFeatures");
  mNearestKeyframe.clear();
  const double discard = getParameter<double>(discardKeyframeDist);
  for (const auto& target : targets) {
    if (target->nofStates() > 1)
      throw ModalitiesException("ERROR: Harris keypoints support only targets with single-state distribution!");
    const int id = targetIdOf(*target);
    mWarpBack->warpUpdate(*target->outputState(), mCamIdx);
    const std::vector<double> camT = target->outputState()->pose()->getCamT(static_cast<size_t>(mCamIdx), 0);
    int best = -1;
    double bestDist = -1.0;
    for (size_t j = 0; j < mKeyframes.size(); ++j) {
      HarrisKeyframe* kf = mKeyframes[j];
      if (kf == nullptr || targetIdOf(*kf->mTarget) != id || kf->mCamIdx != mCamIdx) continue;
      const double dist =
          keyframeDistance(camT, kf->mTarget->outputState()->pose()->getCamT(static_cast<size_t>(mCamIdx), 0));
      if (bestDist < 0.0 || dist < bestDist) {
        best = static_cast<int>(j);
        bestDist = dist;
      }
      if (discard >= 0.0 && dist > discard) {
        delete kf;
        mKeyframes[j] = nullptr;
        mBackProjectedKeyframes.clear();
        if (best == static_cast<int>(j)) best = -1;
      }
    }
    const double newDist = getParameter<double>(newKeyframeDist);
    if (static_cast<int>(mKeyframes.size()) < getParameter<int>(maxKeyframes) && newDist >= 0.0 && bestDist > newDist)
      best = -1;
    if (best >= 0) mNearestKeyframe[id] = mKeyframes[static_cast<size_t>(best)];
  }
  if (discard >= 0.0) mKeyframes.erase(std::remove(mKeyframes.begin(), mKeyframes.end(), nullptr), mKeyframes.end());

  for (const auto& target : targets) {
    const int id = targetIdOf(*target);
    if (mNearestKeyframe.count(id)) continue;
    Image* view = getParameter<bool>(renderKeyframes)
                      ? nullptr
                      : mHarrisKeypointsStaticDataImage[static_cast<size_t>(mCamIdx)].get();
    addKeyFrame(target, view);
    mNearestKeyframe[id] = mKeyframes.back();
  }

  std::vector<KeypointSet*> sets;
  models::TargetPtrVector keyTargets;
  std::vector<HarrisKeyframe*> selected;
  for (const auto& target : targets) {
    HarrisKeyframe* kf = mNearestKeyframe[targetIdOf(*target)];
    sets.push_back(kf->mKeypoints);
    keyTargets.push_back(kf->mTarget);
    selected.push_back(kf);
  }
  if (selected != mBackProjectedKeyframes) {
    backProjectKeypoints(sets, keyTargets);
    mBackProjectedKeyframes = selected;
    mBackProjectedOnTarget.assign(selected.size(), std::vector<char>());
    for (size_t t = 0; t < selected.size(); ++t) {
      const int id = targetIdOf(*targets[t]);
      KeypointSet* source = selected[t]->mKeypoints;
      for (unsigned k = 0; k < source->getDimension(); ++k)
        mBackProjectedOnTarget[t].push_back(source->getKeypoint(static_cast<int>(k))->targetId == id ? 1 : 0);
    }
  }

  for (auto& e : mOfflineKeypoints) e.second->setDimension(0);
  for (size_t t = 0; t < targets.size(); ++t) {
    const int id = targetIdOf(*targets[t]);
    KeypointSet*& set = mOfflineKeypoints[id];
    if (set == nullptr) set = newSet();
    KeypointSet* source = mNearestKeyframe[id]->mKeypoints;
    for (unsigned k = 0; k < source->getDimension(); ++k) {
      KeypointSet::HarrisInfo* kp = source->getKeypoint(static_cast<int>(k));
      if (mBackProjectedOnTarget[t][k]) {
        const unsigned n = set->getDimension();
        if (n >= static_cast<unsigned>(set->capacity())) continue;
        *set->getKeypoint(static_cast<int>(n)) = *kp;
        set->setDimension(n + 1);
      } else {
        kp->targetId = id;
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Prediction and matching

void HarrisKeypoints::shortBaselineWarp(KeypointSet* set, const core::State& state) {
  const bool jac = getParameter<bool>(useJacobians);
  for (unsigned k = 0; k < set->getDimension(); ++k) {
    KeypointSet::HarrisInfo* kp = set->getKeypoint(static_cast<int>(k));
    mWarpBack->warpPoint(*state.pose(), kp->point3D, kp->predPos, jac ? &kp->posJacobian : nullptr, mCamIdx,
                         kp->linkId);
  }
}

void HarrisKeypoints::wideBaselineWarp(HarrisKeyframe* keyframe, KeypointSet* set, const core::State& state) {
  const int p = getParameter<int>(construct_PatchSize), b = (p - 1) / 2;
  const math::SquareMatrix& k3 = mWarpBack->getImageSensor(static_cast<unsigned>(mCamIdx))->k_3x3();
  cv::Matx33d K;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) K(r, c) = k3(static_cast<unsigned>(r), static_cast<unsigned>(c));
  const cv::Matx33d Kinv = K.inv(cv::DECOMP_LU);

  const cv::Matx44d Tc = fromColumnMajor(state.pose()->getCamT(static_cast<size_t>(mCamIdx), 0));
  const cv::Matx44d Tk = fromColumnMajor(keyframe->mTarget->state(0)->pose()->getCamT(static_cast<size_t>(mCamIdx), 0));
  const cv::Matx33d Rc = Tc.get_minor<3, 3>(0, 0), Rk = Tk.get_minor<3, 3>(0, 0);
  const cv::Vec3d tc(Tc(0, 3), Tc(1, 3), Tc(2, 3)), tk(Tk(0, 3), Tk(1, 3), Tk(2, 3));
  // Motion from the current camera frame to the keyframe camera frame.
  const cv::Matx33d R = Rk * Rc.t();
  const cv::Vec3d t = tk - R * tc;

  shortBaselineWarp(set, state);
  const cv::Mat keyZeroMean = keyframe->mZeroMeanImage->mat();
  cv::Mat sample;
  for (unsigned k = 0; k < set->getDimension(); ++k) {
    KeypointSet::HarrisInfo* kp = set->getKeypoint(static_cast<int>(k));
    // Tangent plane n_c . x + d = 0 of the keypoint in the current camera frame.
    const cv::Vec3d n(kp->normal[0], kp->normal[1], kp->normal[2]), X(kp->point3D[0], kp->point3D[1], kp->point3D[2]);
    const cv::Vec3d nc = Rc * n;
    const double d = -n.dot(X) - tc.dot(nc);
    // Plane-induced homography from the current image to the keyframe view.
    const cv::Matx33d G = K * (R - cv::Matx33d(t * nc.t()) * (1.0 / d)) * Kinv;
    // Its derivative at the predicted position.
    const double x = kp->predPos[0], y = kp->predPos[1];
    const double w = G(2, 0) * x + G(2, 1) * y + G(2, 2);
    const double U = G(0, 0) * x + G(0, 1) * y + G(0, 2), V = G(1, 0) * x + G(1, 1) * y + G(1, 2);
    const double a00 = G(0, 0) / w - U * G(2, 0) / (w * w), a01 = G(0, 1) / w - U * G(2, 1) / (w * w);
    const double a10 = G(1, 0) / w - V * G(2, 0) / (w * w), a11 = G(1, 1) / w - V * G(2, 1) / (w * w);
    const double qx = kp->pos[0], qy = kp->pos[1];
    math::SquareMatrix& patch = *kp->patch;
    double* out = patch.data();
    for (int v = -b; v <= b; ++v)
      for (int u = -b; u <= b; ++u) {
        const cv::Point2f at(static_cast<float>(qx + a00 * u + a01 * v), static_cast<float>(qy + a10 * u + a11 * v));
        *out++ = subPixel(keyZeroMean, at, sample);
      }
    const double norm = cv::norm(patch.mat(), cv::NORM_L2);
    if (norm > 0.0) patch *= 1.0 / norm;
  }
}

int HarrisKeypoints::matchKeypointsNCC(KeypointSet* model, KeypointSet* image) {
  const int nM = static_cast<int>(model->getDimension()), nI = static_cast<int>(image->getDimension());
  // Positions and patches gathered once; the pairs are visited in the same order as by the plain
  // double loop (model keypoints, then image keypoints, ascending), so ties resolve alike.
  std::vector<cv::Point2d> predicted(static_cast<size_t>(nM)), detected(static_cast<size_t>(nI));
  std::vector<const double*> modelPatch(static_cast<size_t>(nM)), imagePatch(static_cast<size_t>(nI));
  size_t patchSize = 0;
  for (int i = 0; i < nM; ++i) {
    KeypointSet::HarrisInfo* mk = model->getKeypoint(i);
    mk->matchIdx = -1;
    predicted[static_cast<size_t>(i)] = cv::Point2d(mk->predPos[0], mk->predPos[1]);
    modelPatch[static_cast<size_t>(i)] = mk->patch->data();
    patchSize = static_cast<size_t>(mk->patch->rows()) * mk->patch->cols();
  }
  for (int j = 0; j < nI; ++j) {
    KeypointSet::HarrisInfo* ik = image->getKeypoint(j);
    ik->matchIdx = -1;
    detected[static_cast<size_t>(j)] = cv::Point2d(ik->pos[0], ik->pos[1]);
    imagePatch[static_cast<size_t>(j)] = ik->patch->data();
  }
  std::vector<int> bestImage(static_cast<size_t>(nM), -1), bestModel(static_cast<size_t>(nI), -1);
  std::vector<double> bestImageScore(static_cast<size_t>(nM), -2.0), bestModelScore(static_cast<size_t>(nI), -2.0);
  const double radius = getParameter<double>(searchRadius), threshold = getParameter<double>(nccThreshold);
  // Every pair is a candidate with a negative radius; a huge radius gains nothing from the grid.
  const bool everyPair = radius < 0.0 || !(radius < 1e6);
  std::unique_ptr<KeypointGrid> grid;
  if (!everyPair && radius > 0.0 && nI > 0) grid.reset(new KeypointGrid(detected, std::max(radius, 4.0)));
  std::vector<int> candidates;
  if (everyPair) {
    candidates.resize(static_cast<size_t>(nI));
    for (int j = 0; j < nI; ++j) candidates[static_cast<size_t>(j)] = j;
  }
  for (int i = 0; i < nM; ++i) {
    const cv::Point2d& pp = predicted[static_cast<size_t>(i)];
    if (!everyPair) {
      if (grid)
        grid->near(pp.x, pp.y, candidates);
      else
        candidates.clear();
    }
    for (int j : candidates) {
      const cv::Point2d& q = detected[static_cast<size_t>(j)];
      const double dx = q.x - pp.x, dy = q.y - pp.y;
      if (!(radius * radius > dx * dx + dy * dy || radius < 0.0)) continue;
      const double s = patchScore(modelPatch[static_cast<size_t>(i)], imagePatch[static_cast<size_t>(j)], patchSize);
      if (s <= threshold) continue;
      if (s > bestImageScore[static_cast<size_t>(i)]) {
        bestImage[static_cast<size_t>(i)] = j;
        bestImageScore[static_cast<size_t>(i)] = s;
      }
      if (s > bestModelScore[static_cast<size_t>(j)]) {
        bestModel[static_cast<size_t>(j)] = i;
        bestModelScore[static_cast<size_t>(j)] = s;
      }
    }
  }
  int count = 0;
  for (int i = 0; i < nM; ++i) {
    if (bestImageScore[static_cast<size_t>(i)] < -1.0) continue;
    const int j = bestImage[static_cast<size_t>(i)];
    if (bestModel[static_cast<size_t>(j)] != i) continue;
    model->getKeypoint(i)->matchIdx = j;
    image->getKeypoint(j)->matchIdx = i;
    ++count;
  }
  model->setMatches(count);
  image->setMatches(count);
  return count;
}

void HarrisKeypoints::fillFeatureRecord(T_MEAS_FEAT& meas, KeypointSet* off, KeypointSet* on, unsigned dof) {
  KeypointSet* current = mHarrisKeypointsStaticKeypoints[static_cast<size_t>(mCamIdx)].get();
  const int n = (off ? off->getMatches() : 0) + (on ? on->getMatches() : 0);
  meas.resizeAll(static_cast<size_t>(n), 2, dof, nullptr);
  const bool jac = getParameter<bool>(useJacobians);
  // Per-value precisions for the likelihood models; 2 x 2 blocks for the Gauss-Newton fusion
  // of a parent.
  const bool blocks = mParent != nullptr;
  size_t k = 0;
  for (KeypointSet* set : {off, on}) {
    if (set == nullptr) continue;
    const double s = getParameter<double>(set == off ? offlineMeasStdDev : onlineMeasStdDev);
    const double precision = 1.0 / (s * s);
    for (unsigned i = 0; i < set->getDimension() && k < static_cast<size_t>(n); ++i) {
      const KeypointSet::HarrisInfo* kp = set->getKeypoint(static_cast<int>(i));
      if (kp->matchIdx < 0) continue;
      const KeypointSet::HarrisInfo* partner = current->getKeypoint(kp->matchIdx);
      for (size_t c = 0; c < 2; ++c) {
        meas.H[2 * k + c] = kp->predPos[static_cast<unsigned>(c)];
        meas.Z[2 * k + c] = partner->pos[static_cast<unsigned>(c)];
        meas.E[2 * k + c] = meas.Z[2 * k + c] - meas.H[2 * k + c];
        if (jac)
          for (unsigned d = 0; d < dof && d < kp->posJacobian.size(); ++d)
            meas.Jac[d][2 * k + c] = kp->posJacobian[d][static_cast<unsigned>(c)];
      }
      if (blocks) {
        meas.R[4 * k] = precision;
        meas.R[4 * k + 1] = 0.0;
        meas.R[4 * k + 2] = 0.0;
        meas.R[4 * k + 3] = precision;
      } else {
        meas.R[2 * k] = precision;
        meas.R[2 * k + 1] = precision;
      }
      ++k;
    }
  }
}

int HarrisKeypoints::matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                                    size_t part) {
  requireInit("matchFeatLevel");
  if (meas.size() != targets.size())
    throw ModalitiesException("ERROR: target and output measurement vectors have a different size!");
  KeypointSet* current = mHarrisKeypointsStaticKeypoints[static_cast<size_t>(mCamIdx)].get();
  int result = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    const int id = targetIdOf(*targets[i]);
    KeypointSet* off = offlineKeypoints(id);
    HarrisKeyframe* kf = nearestKeyframe(id);
    if (kf == nullptr) off = nullptr;
    KeypointSet* on = onlineKeypoints(id);
    const boost::shared_ptr<core::State> state = targets[i]->activeState(part);
    if (mIter == 0) {
      if (off) {
        wideBaselineWarp(kf, off, *state);
        matchKeypointsNCC(off, current);
      }
      if (on) {
        shortBaselineWarp(on, *state);
        matchKeypointsNCC(on, current);
      }
    }
    const int n = (off ? off->getMatches() : 0) + (on ? on->getMatches() : 0);
    if (n == 0) {
      result = -1;
      continue;
    }
    fillFeatureRecord(*meas[i], off, on, state->poseDoF());
  }
  return result;
}

int HarrisKeypoints::matchObjLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_OBJPtrVector& meas,
                                   size_t part) {
  requireInit("matchObjLevel");
  if (meas.size() != targets.size())
    throw ModalitiesException("ERROR: target and output measurement vectors have a different size!");
  models::TargetPtrVector copies;
  core::cvdata::T_MEAS_FEATPtrVector features;
  for (size_t i = 0; i < targets.size(); ++i) {
    copies.emplace_back(targets[i]->clone());
    core::State& s = *copies.back()->activeState(part);
    mWarpBack->warpUpdate(s, -1);
    features.emplace_back(new T_MEAS_FEAT(1, 0, 0, nullptr));
    meas[i]->resizeAll(s.poseDoF(), s.stateIncDimension(), nullptr);
    std::fill(meas[i]->H.begin(), meas[i]->H.end(), 0.0);
  }
  if (matchFeatLevel(copies, features, part) < 0) return -1;

  int result = 0;
  for (size_t i = 0; i < targets.size(); ++i) {
    const int id = targetIdOf(*targets[i]);
    const T_MEAS_FEAT& f = *features[i];
    const unsigned n = static_cast<unsigned>(f.getNMeas());
    math::Matrix obj(3, n), img(2, n);
    unsigned c = 0;
    KeypointSet* off = nearestKeyframe(id) ? offlineKeypoints(id) : nullptr;
    for (KeypointSet* set : {off, onlineKeypoints(id)}) {
      if (set == nullptr) continue;
      for (unsigned k = 0; k < set->getDimension() && c < n; ++k) {
        const KeypointSet::HarrisInfo* kp = set->getKeypoint(static_cast<int>(k));
        if (kp->matchIdx < 0) continue;
        for (unsigned r = 0; r < 3; ++r) obj(r, c) = kp->point3D[r];
        img(0, c) = f.Z[2 * c];
        img(1, c) = f.Z[2 * c + 1];
        ++c;
      }
    }
    std::cout << "n. matches: " << n << std::endl;
    core::State& copyState = *copies[i]->activeState(part);
    // A pose that the matches do not determine is no measurement.
    if (mPoseEstimation->poseFromPoints(copyState, obj, img, mCamIdx, nullptr, false, 1.0) < 0) {
      result = -1;
      continue;
    }
    mWarpBack->warpUpdate(copyState, -1);
    const unsigned dof = copyState.poseDoF();
    math::Vector v(dof);
    copyState.pose()->difference(*targets[i]->activeState(part)->pose(), v, 1);
    T_MEAS_OBJ& m = *meas[i];
    const double s = getParameter<double>(objMeasStdDev);
    for (unsigned d = 0; d < dof; ++d) {
      m.Z[d] = v[d];
      m.E[d] = m.Z[d] - m.H[d];
      m.R[d] = 1.0 / (s * s);
    }
    for (size_t r = 0; r < m.Jac.size(); ++r) {
      std::fill(m.Jac[r].begin(), m.Jac[r].end(), 0.0);
      if (r < dof) m.Jac[r][r] = 1.0;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// Access, inspection and drawing

HarrisKeypoints::KeypointSet* HarrisKeypoints::currentKeypoints(int cam) {
  if (cam < 0 || static_cast<size_t>(cam) >= mHarrisKeypointsStaticKeypoints.size()) return nullptr;
  return mHarrisKeypointsStaticKeypoints[static_cast<size_t>(cam)].get();
}

Image* HarrisKeypoints::currentImage(int cam) {
  if (cam < 0 || static_cast<size_t>(cam) >= mHarrisKeypointsStaticDataImage.size()) return nullptr;
  return mHarrisKeypointsStaticDataImage[static_cast<size_t>(cam)].get();
}

HarrisKeypoints::KeypointSet* HarrisKeypoints::onlineKeypoints(int targetId) const {
  auto it = mOnlineKeypoints.find(targetId);
  return it == mOnlineKeypoints.end() ? nullptr : it->second;
}

HarrisKeypoints::KeypointSet* HarrisKeypoints::offlineKeypoints(int targetId) const {
  auto it = mOfflineKeypoints.find(targetId);
  return it == mOfflineKeypoints.end() ? nullptr : it->second;
}

HarrisKeypoints::HarrisKeyframe* HarrisKeypoints::nearestKeyframe(int targetId) const {
  auto it = mNearestKeyframe.find(targetId);
  return it == mNearestKeyframe.end() ? nullptr : it->second;
}

int HarrisKeypoints::countOfflineMatchings(int targetId) {
  KeypointSet* set = offlineKeypoints(targetId);
  if (set == nullptr) return 0;
  int count = 0;
  for (unsigned k = 0; k < set->getDimension(); ++k)
    if (set->getKeypoint(static_cast<int>(k))->matchIdx >= 0) ++count;
  return count;
}

namespace {
void matchedPairs(HarrisKeypoints::KeypointSet* set, HarrisKeypoints::KeypointSet* current,
                  std::vector<math::Vector3>& modelPoints, std::vector<math::Vector2>& imagePoints) {
  modelPoints.clear();
  imagePoints.clear();
  if (set == nullptr || current == nullptr) return;
  for (unsigned k = 0; k < set->getDimension(); ++k) {
    const auto* kp = set->getKeypoint(static_cast<int>(k));
    if (kp->matchIdx < 0) continue;
    math::Vector3 p;
    for (unsigned c = 0; c < 3; ++c) p[c] = kp->point3D[c];
    modelPoints.push_back(p);
    imagePoints.push_back(current->getKeypoint(kp->matchIdx)->pos);
  }
}
}  // namespace

void HarrisKeypoints::getOnlineMatchings(std::vector<math::Vector3>& modelPoints,
                                         std::vector<math::Vector2>& imagePoints, int targetId) {
  matchedPairs(onlineKeypoints(targetId), currentKeypoints(mCamIdx), modelPoints, imagePoints);
}

void HarrisKeypoints::getOfflineMatchings(std::vector<math::Vector3>& modelPoints,
                                          std::vector<math::Vector2>& imagePoints, int targetId) {
  matchedPairs(offlineKeypoints(targetId), currentKeypoints(mCamIdx), modelPoints, imagePoints);
}

namespace {

// A line from every matched keypoint of set (its predicted position, or its own) to its match
// in the current set, and a dot at the keypoint.
void drawMatches(cv::Mat& img, core::cvdata::HarrisKeypoints& set, core::cvdata::HarrisKeypoints& current,
                 bool fromPrediction, const cv::Scalar& colour) {
  for (unsigned k = 0; k < set.getDimension(); ++k) {
    const auto* kp = set.getKeypoint(static_cast<int>(k));
    if (kp->matchIdx < 0) continue;
    const cv::Point from = rounded(fromPrediction ? kp->predPos : kp->pos);
    cv::line(img, from, rounded(current.getKeypoint(kp->matchIdx)->pos), colour, 1, cv::LINE_8);
    cv::circle(img, from, 2, colour, -1, cv::LINE_8);
  }
}

}  // namespace

void HarrisKeypoints::drawOnlineMatchings(Image* image, int targetId) {
  KeypointSet* set = onlineKeypoints(targetId);
  if (set == nullptr) return;
  cv::Mat img = image->mat();
  drawMatches(img, *set, *currentKeypoints(mCamIdx), true, kOnlineColour);
}

void HarrisKeypoints::drawOfflineMatchings(Image* image, int targetId) {
  KeypointSet* set = offlineKeypoints(targetId);
  if (set == nullptr) return;
  cv::Mat img = image->mat();
  drawMatches(img, *set, *currentKeypoints(mCamIdx), false, kOfflineColour);
}

void HarrisKeypoints::drawOnlineKeypoints(Image* image, int targetId) {
  KeypointSet* set = onlineKeypoints(targetId);
  if (set == nullptr) return;
  cv::Mat img = image->mat();
  for (unsigned k = 0; k < set->getDimension(); ++k)
    cross(img, set->getKeypoint(static_cast<int>(k))->predPos, kOnlineColour);
}

void HarrisKeypoints::drawOfflineKeypoints(Image* image, int targetId) {
  KeypointSet* set = offlineKeypoints(targetId);
  if (set == nullptr) return;
  cv::Mat img = image->mat();
  for (unsigned k = 0; k < set->getDimension(); ++k)
    cross(img, set->getKeypoint(static_cast<int>(k))->predPos, kOfflineColour);
}

void HarrisKeypoints::drawCurrKeypoints(Image* image) {
  KeypointSet* set = currentKeypoints(mCamIdx);
  if (set == nullptr) return;
  cv::Mat img = image->mat();
  for (unsigned k = 0; k < set->getDimension(); ++k) cross(img, set->getKeypoint(static_cast<int>(k))->pos, kCurrentColour);
}

void HarrisKeypoints::drawKeyframe(Image* image, int i) {
  if (i < 0 || static_cast<size_t>(i) >= mKeyframes.size())
    throw ModalitiesException("ERROR: HarrisKeypoints::drawKeyframe(): keyframe index out of range!");
  cv::Mat img = image->mat();
  cv::addWeighted(mKeyframes[static_cast<size_t>(i)]->mImage->mat(), 0.5, img, 0.5, 0.0, img);
}

void HarrisKeypoints::drawNearestKeyframe(Image* image, int targetId) {
  HarrisKeyframe* kf = nearestKeyframe(targetId);
  if (kf == nullptr) return;
  cv::Mat img = image->mat();
  cv::addWeighted(kf->mImage->mat(), 0.5, img, 0.5, 0.0, img);
}

}  // namespace modalities
}  // namespace zorvek
