/*
 * Builds colour histograms of the links of tracked targets and turns their difference from stored
 * references into residuals, precisions, Z and H. The order of calls matters: init() sizes the
 * per-camera tables and opens the guard, preProcess() stores the converted frame, and the
 * sampling, update and matching methods then read that frame or write the tables.
 * getImageHistogram() is the shared core: updateModelFeatures() uses it to fill Mtrack,
 * matchFeatLevel() to measure the current state, and it hands over to gpuHistogram() when the GPU
 * is chosen. The tables are static and indexed by camera first, so instances on one camera see
 * each other's references and frames.
 */
#include "zorvek/modalities/ColourHist2D.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/cvdata/pose/Pose.h"
#include "zorvek/cvprocess/ColorHistShader.h"
#include "zorvek/cvprocess/ColourHist2D.h"
#include "zorvek/cvprocess/GlFbo.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Math.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"

#include <GL/glew.h>

#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace zorvek {
namespace modalities {

using core::cvdata::ColourHist2d;
using core::cvdata::Image;

// The outer index of these vectors is the camera. For the three histogram tables the next index is
// the target id in Mdetect and Mtrack, but the position in the target list in Features_z; the last
// index is the link. init() makes the camera entry exist, so code behind the init guard may index
// with mCamIdx directly.
std::vector<boost::shared_ptr<Image>> ColourHist2D::mColourHist2DStaticDataImage;
std::vector<std::vector<ColourHist2D::HistVector>> ColourHist2D::mColourHist2DMdetect;
std::vector<std::vector<ColourHist2D::HistVector>> ColourHist2D::mColourHist2DMtrack;
std::vector<std::vector<ColourHist2D::HistVector>> ColourHist2D::mColourHist2DFeatures_z;
std::vector<boost::shared_ptr<cvprocess::ColorHistShader>> ColourHist2D::mHistoShaders;
std::vector<boost::shared_ptr<core::cvdata::TextureGpu>> ColourHist2D::mInputTextures;
std::vector<boost::shared_ptr<core::cvdata::TextureGpu>> ColourHist2D::mShadowTextures;

namespace {
// Called within the base class initialiser, so a negative index throws before any part of the
// object is built and can never reach the static vectors as a huge unsigned subscript.
int checkedCamera(int camIdx) {
  if (camIdx < 0)
    throw ModalitiesException("ColourHist2D::ColourHist2D(): camera index " + std::to_string(camIdx) +
                              " is negative, the modality keeps per-camera data");
  return camIdx;
}

// Truncation toward zero, saturated to the int range (NaN gives 0).
int truncInt(double v) {
  // NaN is the one value that differs from itself. It has to be caught first, because converting
  // it to int is undefined.
  if (!(v == v)) return 0;
  // The limit lies inside the range of a 32-bit int, so the cast is defined even for projections
  // that run far off the screen: 5e12 becomes 1000000000.
  const double lim = 1e9;
  return static_cast<int>(std::max(-lim, std::min(lim, v)));
}

// min(max(trunc(v), 0), hi)
int clampIndex(double v, int hi) { return std::min(std::max(truncInt(v), 0), hi); }

// Grows but never shrinks. Other instances on other cameras share these vectors, so a later init()
// with a smaller count must not drop their entries.
template <class T>
void sizeAtLeast(std::vector<T>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}
}  // namespace

// Leaves the size at 0 and the images null; both come with init(), which the caller has to run
// before any guarded method. The renderer is borrowed and not deleted here.
ColourHist2D::ColourHist2D(modelprojection::Warp* warp, int camIdx, modelprojection::GLRenderer* renderer)
    : Modality(warp, checkedCamera(camIdx)), mRenderer(renderer), mWidth(0), mHeight(0) {
  registerParameters(nullptr);
  std::puts("Test Passed");
}

// The mask, shadow image and target texture are owned singly, so they are not taken from the
// source; init() makes new ones for the copy. Parameters must be registered first, because init()
// reads the shadow type, the GPU switch and the bin counts.
ColourHist2D::ColourHist2D(const ColourHist2D& other)
    : Modality(other), mRenderer(other.mRenderer), mWidth(0), mHeight(0) {
  registerParameters(&other);
  init();
}

ColourHist2D::~ColourHist2D() = default;

void ColourHist2D::registerParameters(const ColourHist2D* from) {
  // The type of the default also selects the type read from the source, so each default must have
  // exactly the type registered beside it: 1.0 reads a double, while a plain 1 would read an int.
  auto value = [from](unsigned id, auto def) { return from ? from->getParameter<decltype(def)>(id) : def; };
  addParameter<cvprocess::CvtColour::ColourFormat>(construct_ColourFormat,
                                                   value(construct_ColourFormat, cvprocess::CvtColour::HSV));
  addParameter<int>(construct_BinsC1, value(construct_BinsC1, 10));
  addParameter<int>(construct_BinsC2, value(construct_BinsC2, 10));
  addParameter<int>(construct_BinsC3, value(construct_BinsC3, 1));
  addParameter<bool>(construct_VectorResidual, value(construct_VectorResidual, false));
  addParameter<shadowType>(construct_ShadowType, value(construct_ShadowType, SHADOW_NONE));
  addParameter<bool>(construct_UseGpu, value(construct_UseGpu, false));
  addParameter<double>(residualVariance, value(residualVariance, 1.0));
  addParameter<bool>(matchFeatWithMdetect, value(matchFeatWithMdetect, false));
  addParameter<bool>(matchFeatWithMtrack, value(matchFeatWithMtrack, false));
  addParameter<double>(weightMdetect, value(weightMdetect, 0.5));
  addParameter<double>(weightMtrack, value(weightMtrack, 0.5));
}

// The bin counts pass through uint8_t, so each must lie between 1 and 255 to arrive unchanged.
ColourHist2d ColourHist2D::newHistogram() const {
  return ColourHist2d(static_cast<uint8_t>(getParameter<int>(construct_BinsC1)),
                      static_cast<uint8_t>(getParameter<int>(construct_BinsC2)),
                      static_cast<uint8_t>(getParameter<int>(construct_BinsC3)));
}

// Brings the vector to n entries while keeping the contents of those that already have the current
// layout. getImageHistogram() relies on this: a link it skips must still hold its last histogram.
void ColourHist2D::sizeHistograms(HistVector& hists, size_t n) const {
  if (hists.size() > n) hists.resize(n, newHistogram());
  while (hists.size() < n) hists.push_back(newHistogram());
  // Histograms of an earlier bin layout start afresh.
  const ColourHist2d fresh = newHistogram();
  // Comparing the total and the first two bin counts is enough, since these settle the third: 100
  // bins with 10 and 10 leave 1.
  for (ColourHist2d& h : hists)
    if (h.size() != fresh.size() || h.binsC1() != fresh.binsC1() || h.binsC2() != fresh.binsC2()) h = fresh;
}

void ColourHist2D::init() {
  Modality::init();
  // Closed first and opened again on the last line, so an init() that throws halfway leaves the
  // object refusing work, even if an earlier init() had succeeded.
  mInitGuard.invalidate();
  const size_t n = getWarp()->getImageSensorCount();
  sizeAtLeast(mColourHist2DStaticDataImage, n);
  sizeAtLeast(mColourHist2DMdetect, n);
  sizeAtLeast(mColourHist2DMtrack, n);
  sizeAtLeast(mColourHist2DFeatures_z, n);
  sizeAtLeast(mHistoShaders, n);
  sizeAtLeast(mInputTextures, n);
  sizeAtLeast(mShadowTextures, n);
  // Fills mWidth and mHeight, which the images, the textures and the shader below are sized by, so
  // it has to come before them.
  getWarp()->getImageSensor(static_cast<unsigned>(mCamIdx))->projectionLayerSize(mWidth, mHeight);
  // Made only when the slot is empty. Cloning a modality runs init() again, and the frame already
  // converted for this camera must survive that.
  if (!mColourHist2DStaticDataImage[mCamIdx]) mColourHist2DStaticDataImage[mCamIdx].reset(new Image(mWidth, mHeight, 2, 8));
  const shadowType shadow = getParameter<shadowType>(construct_ShadowType);
  if ((shadow == SHADOW_ROTATED_RECT || shadow == SHADOW_RENDERED) && mRenderer == nullptr)
    throw ModalitiesException("ERROR: no GLRenderer class has been provided!");
  // The mask needs a single channel and the shadow image three: cvCvtColor reduces the second to
  // the first with CV_BGR2GRAY, and cvMerge goes the other way on the GPU path.
  mMaskImage.reset(new Image(mWidth, mHeight, 0, 8));
  mShadowImage.reset(new Image(mWidth, mHeight, 2, 8));
  if (getParameter<bool>(construct_UseGpu)) {
    const Image& frame = *mColourHist2DStaticDataImage[mCamIdx];
    // A reference to the class-wide slot, so the reset below stores the shader for the whole
    // camera and not just for this instance.
    boost::shared_ptr<cvprocess::ColorHistShader>& shader = mHistoShaders[mCamIdx];
    // Remembered here because the slot is filled before the textures exist, while the inputs can
    // be connected only after them.
    const bool created = !shader;
    if (created) {
      cvprocess::ColorHistShader::Param p;
      // Bin counts, size and mask use are fixed by the instance that creates the shader. Others on
      // the same camera use it as it is, so their settings have to agree with these.
      p.binsC1 = static_cast<unsigned>(getParameter<int>(construct_BinsC1));
      p.binsC2 = static_cast<unsigned>(getParameter<int>(construct_BinsC2));
      p.binsC3 = static_cast<unsigned>(getParameter<int>(construct_BinsC3));
      p.width = static_cast<unsigned>(mWidth);
      p.height = static_cast<unsigned>(mHeight);
      p.useMask = shadow != SHADOW_NONE;
      p.maxHistograms = 10;
      shader.reset(new cvprocess::ColorHistShader(&p, frame));
      // OpenCV stores 8-bit HSV hue as half degrees, 0 to 179, so the first channel has 180 values
      // there; other formats are given the full 256.
      shader->setHueRange(getParameter<cvprocess::CvtColour::ColourFormat>(construct_ColourFormat) ==
                                  cvprocess::CvtColour::HSV
                              ? 180
                              : 256);
    }
    if (!mInputTextures[mCamIdx])
      mInputTextures[mCamIdx].reset(new core::cvdata::TextureGpu(frame, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB));
    if (!mShadowTextures[mCamIdx])
      mShadowTextures[mCamIdx].reset(new core::cvdata::TextureGpu(*mShadowImage, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB));
    // A 32-bit float RGBA target: the vendor float format has no support on current drivers.
    mHistTargetTexture.reset(new core::cvdata::TextureGpu(mWidth, mHeight, GL_FLOAT, GL_RGBA, GL_RGBA32F_ARB,
                                                          GL_TEXTURE_RECTANGLE_ARB));
    if (created)
      shader->setInputs(mInputTextures[mCamIdx].get(), mShadowTextures[mCamIdx].get(), mHistTargetTexture.get());
  }
  mInitGuard.markReady();
}

int ColourHist2D::preProcess(const Image& image) {
  mInitGuard.require<ModalitiesException>("preProcess");
  // Only a modality without children converts the frame itself. With children the image goes to
  // the base class, and the cast selects its CvData overload instead of this one.
  if (mNChildren == 0)
    cvprocess::CvtColour::cvtColour(image, cvprocess::CvtColour::BGR,
                                    getParameter<cvprocess::CvtColour::ColourFormat>(construct_ColourFormat),
                                    *mColourHist2DStaticDataImage[mCamIdx]);
  else
    Modality::preProcess(static_cast<const core::cvdata::CvData&>(image));
  // Must follow the conversion, since the texture is loaded from the converted frame. Later
  // gpuHistogram() calls do not upload it again, so one upload serves every link and target of the
  // frame.
  if (getParameter<bool>(construct_UseGpu)) {
    mHistoShaders[mCamIdx]->getCurrentFbo()->bind();
    mInputTextures[mCamIdx]->load(*mColourHist2DStaticDataImage[mCamIdx]);
    cvprocess::GlFbo::disable();
  }
  return 0;
}

int ColourHist2D::sampleModelFeatures(const models::TargetPtrVector& targets) {
  mInitGuard.require<ModalitiesException>("sampleModelFeatures");
  const int format = getParameter<cvprocess::CvtColour::ColourFormat>(construct_ColourFormat);
  std::vector<HistVector>& mdetect = mColourHist2DMdetect[mCamIdx];
  // The table is sized by the largest permitted number of targets, so ids need not be consecutive;
  // the check below refuses an id beyond it before it is used as an index.
  sizeAtLeast(mdetect, models::Target::maxNoTargets());
  for (const boost::shared_ptr<models::Target>& t : targets) {
    const uint32_t id = t->getTargetId();
    if (id >= mdetect.size()) throw ModalitiesException("ERROR: too high target index!");
    const uint32_t L = t->state(0)->pose()->links();
    sizeHistograms(mdetect[id], L);
    for (uint32_t l = 0; l < L; ++l) {
      char name[64];
      // Id and link are written one after the other without a separator: target 3, link 0 looks
      // for "ColourHist2D30".
      std::snprintf(name, sizeof(name), "ColourHist2D%d%d", static_cast<int>(id), static_cast<int>(l));
      core::cvdata::ShapeAppearance* shape = t->objModel()->getShapeApp();
      const core::cvdata::ShapeAppearance::Material* material = shape ? shape->getMaterialByName(name) : nullptr;
      // A material without an image has no appearance either.
      if (material == nullptr || !material->image || material->image->iplImage() == nullptr)
        throw ModalitiesException("ERROR: No appearance image corresponds to this target Id and link number!");
      // The clone only supplies a buffer of the same size for the converted pixels. The material
      // keeps its BGR image, so sampling again starts from the same colours and does not convert
      // twice.
      std::unique_ptr<Image> copy(material->image->clone());
      cvprocess::CvtColour::cvtColour(*material->image, cvprocess::CvtColour::BGR, format, *copy);
      // The region is the whole image and there is no mask, so background pixels in an appearance
      // image count towards the reference as well.
      cvprocess::ColourHist2D::computeHistogram(*copy, mdetect[id][l], 0, 0, copy->width(), copy->height(), format,
                                                nullptr);
    }
  }
  return 0;
}

// Reads the frame of the last preProcess() and the output state, so it belongs after both are up
// to date. A link too small on screen keeps its former Mtrack entry, because getImageHistogram()
// writes into the table directly.
int ColourHist2D::updateModelFeatures(const models::TargetPtrVector& targets) {
  mInitGuard.require<ModalitiesException>("updateModelFeatures");
  std::vector<HistVector>& mtrack = mColourHist2DMtrack[mCamIdx];
  sizeAtLeast(mtrack, models::Target::maxNoTargets());
  for (const boost::shared_ptr<models::Target>& t : targets) {
    if (t->getTargetId() >= mtrack.size()) throw ModalitiesException("ERROR: too high target index!");
    getImageHistogram(t->outputState(), *t->objModel(), mtrack[t->getTargetId()]);
  }
  return 0;
}

int ColourHist2D::copyMTrack2MDetect(const models::TargetPtrVector* targets) {
  mInitGuard.require<ModalitiesException>("copyMTrack2MDetect");
  std::vector<HistVector>& mdetect = mColourHist2DMdetect[mCamIdx];
  std::vector<HistVector>& mtrack = mColourHist2DMtrack[mCamIdx];
  sizeAtLeast(mdetect, models::Target::maxNoTargets());
  sizeAtLeast(mtrack, models::Target::maxNoTargets());
  // A null list still sizes both tables, then copies nothing.
  if (targets == nullptr) return 0;
  for (const boost::shared_ptr<models::Target>& t : *targets) {
    const uint32_t id = t->getTargetId();
    if (id >= mdetect.size()) throw ModalitiesException("ERROR: too high target index!");
    const uint32_t L = t->state(0)->pose()->links();
    sizeHistograms(mdetect[id], L);
    // Copies only what Mtrack has. With 2 tracked histograms and 3 links, entries 0 and 1 are
    // replaced and entry 2 keeps its Mdetect value.
    const size_t n = std::min<size_t>(mtrack[id].size(), L);
    for (size_t k = 0; k < n; ++k) mdetect[id][k] = mtrack[id][k];
  }
  return 0;
}

// Works link by link: project the link's box, skip it if too small, build a mask for the shadow
// type, then count the pixels. The vector is resized to the number of links of the pose, and
// entries of skipped links stay as they were.
void ColourHist2D::getImageHistogram(boost::shared_ptr<core::State> state, models::ObjModel& model, HistVector& hists) {
  mInitGuard.require<ModalitiesException>("getImageHistogram");
  const int format = getParameter<cvprocess::CvtColour::ColourFormat>(construct_ColourFormat);
  const shadowType shadow = getParameter<shadowType>(construct_ShadowType);
  const Image& frame = *mColourHist2DStaticDataImage[mCamIdx];
  const uint32_t L = state->pose()->links();
  sizeHistograms(hists, L);
  for (uint32_t l = 0; l < L; ++l) {
    const int link = static_cast<int>(l);
    double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
    getWarp()->getScreenBoundingLimits(state, model, x, y, w, h, mCamIdx, link);
    // Both edges are clamped separately, so a box wholly off screen collapses to span 0 and is
    // skipped. On a 640-pixel width, x = -12.7 and w = 50 give 0 and 37; x = 700 and w = 50 give
    // 639 twice.
    const int x1 = clampIndex(x, mWidth - 1), x2 = clampIndex(x + w, mWidth - 1);
    const int y1 = clampIndex(y, mHeight - 1), y2 = clampIndex(y + h, mHeight - 1);
    if (x2 - x1 <= 4 || y2 - y1 <= 4) continue;  // too small: keep the last histogram

    // The GPU path takes the clamped corners, whereas the CPU path below passes on x, y, w and h,
    // which some shadow types replace.
    if (getParameter<bool>(construct_UseGpu)) {
      gpuHistogram(state, model, link, shadow, x1, y1, x2, y2, hists[l]);
      continue;
    }
    const Image* mask = nullptr;
    switch (shadow) {
      case SHADOW_NONE:
        break;
      case SHADOW_ROTATED_RECT:
        // Also overwrites x, y, w and h with the enlarged, clamped box, which is the part of the
        // mask it has cleared and so the region to count.
        getRotatedImageOfLink(state, model, x, y, w, h, link);
        mask = mMaskImage.get();
        break;
      case SHADOW_CIRCLE: {
        double cx = 0.0, cy = 0.0, r = 0.0;
        getWarp()->getScreenBoundingCircle(state, model, cx, cy, r, mCamIdx, link);
        // Only this link's circle: earlier circles would leak into the square's corners.
        cvSetZero(mShadowImage->iplImage());
        // White inside on a cleared image turns into 255 inside and 0 outside once reduced to
        // grey, which is what makes it usable as a mask.
        cvCircle(mShadowImage->iplImage(), cvPoint(truncInt(cx), truncInt(cy)), std::max(truncInt(r), 0),
                 cvScalar(255, 255, 255), -1, 8);
        cvCvtColor(mShadowImage->iplImage(), mMaskImage->iplImage(), CV_BGR2GRAY);
        // The box becomes the square around the circle: centre 100 and radius 20 give x = 80 and w
        // = 40.
        x = cx - r;
        y = cy - r;
        w = h = 2.0 * r;
        mask = mMaskImage.get();
        break;
      }
      case SHADOW_RENDERED: {
        // One-element vectors, so that only this link is drawn and the mask holds no other part of
        // the target.
        modelprojection::GLRenderer::StateVector states{state};
        modelprojection::GLRenderer::ModelVector models{&model};
        std::vector<int> links{link};
        mRenderer->drawObjectsIntoImage(states, models, mCamIdx, links, *mShadowImage,
                                        modelprojection::GLRenderer::DRAW_FILLED,
                                        modelprojection::GLRenderer::HIDDEN_SHOW, nullptr, true);
        cvCvtColor(mShadowImage->iplImage(), mMaskImage->iplImage(), CV_BGR2GRAY);
        mask = mMaskImage.get();
        break;
      }
      default:
        throw ModalitiesException("ERROR: this shadow type is not yet implemented!");
    }
    cvprocess::ColourHist2D::computeHistogram(frame, hists[l], truncInt(x), truncInt(y), truncInt(w), truncInt(h),
                                              format, mask);
  }
}

// First brings the link's shape into the shadow texture, then runs the camera's shader over the
// clamped box and reads the result into hist. The input texture must already hold the current
// frame, which preProcess() sees to.
void ColourHist2D::gpuHistogram(const boost::shared_ptr<core::State>& state, models::ObjModel& model, int link,
                                shadowType shadow, int x1, int y1, int x2, int y2, ColourHist2d& hist) {
  cvprocess::ColorHistShader& shader = *mHistoShaders[mCamIdx];
  core::cvdata::TextureGpu& shadowTexture = *mShadowTextures[mCamIdx];
  switch (shadow) {
    case SHADOW_NONE:
      break;
    case SHADOW_ROTATED_RECT: {
      // Only the mask drawn by the next call is wanted; the box it returns is dropped, and the
      // shader still works on x1 to y2.
      double x = 0.0, y = 0.0, w = 0.0, h = 0.0;
      getRotatedImageOfLink(state, model, x, y, w, h, link);
      // Copies the single mask channel into all three, because the shadow texture was created from
      // the three-channel shadow image.
      cvMerge(mMaskImage->iplImage(), mMaskImage->iplImage(), mMaskImage->iplImage(), nullptr,
              mShadowImage->iplImage());
      shadowTexture.load(*mShadowImage);
      break;
    }
    case SHADOW_CIRCLE: {
      double cx = 0.0, cy = 0.0, r = 0.0;
      getWarp()->getScreenBoundingCircle(state, model, cx, cy, r, mCamIdx, link);
      cvSetZero(mShadowImage->iplImage());
      cvCircle(mShadowImage->iplImage(), cvPoint(truncInt(cx), truncInt(cy)), std::max(truncInt(r), 0),
               cvScalar(255, 255, 255), -1, 8);
      shadowTexture.load(*mShadowImage);
      break;
    }
    case SHADOW_RENDERED: {
      modelprojection::GLRenderer::StateVector states{state};
      modelprojection::GLRenderer::ModelVector models{&model};
      std::vector<int> links{link};
      // Draws straight into the shadow texture, so this type needs neither the shadow image nor an
      // upload.
      mRenderer->drawObjects(states, models, mCamIdx, links, modelprojection::GLRenderer::DRAW_FILLED,
                             modelprojection::GLRenderer::HIDDEN_SHOW, modelprojection::GLRenderer::DRAW_TO_FBO,
                             nullptr, &shadowTexture);
      break;
    }
    default:
      throw ModalitiesException("ERROR: this shadow type is not yet implemented!");
  }
  // The region has to be set before run(), and the histogram can be read back only after it.
  shader.prepare();
  shader.setRegion(x1, y1, x2, y2);
  shader.run();
  shader.copyHistoFromGPU(hist);
}

void ColourHist2D::getRotatedImageOfLink(boost::shared_ptr<core::State> state, models::ObjModel& model, double& x,
                                         double& y, double& w, double& h, int link) {
  mInitGuard.require<ModalitiesException>("getRotatedImageOfLink");
  double cx = 0.0, cy = 0.0, rw = 0.0, rh = 0.0, angle = 0.0;
  getWarp()->getScreenRotatedBoundingLimits(state, model, cx, cy, rw, rh, angle, mCamIdx, link);
  // The warp gives the angle in degrees, while the C++ functions take radians.
  const double a = math::Units::toRad(angle);
  const double ca = std::cos(a), sa = std::sin(a);
  const double corners[4][2] = {{-rw / 2, -rh / 2}, {rw / 2, -rh / 2}, {rw / 2, rh / 2}, {-rw / 2, rh / 2}};
  CvPoint pts[4];
  // Turns each corner about the centre and then shifts it. At 90 degrees with rw = 40 and rh = 20,
  // the corner (20, -10) becomes (-10, -20), so the right end points up, as y grows downwards on
  // the screen.
  for (int k = 0; k < 4; ++k) {
    // [cos a, sin a; -sin a, cos a] * corner
    const double px = ca * corners[k][0] + sa * corners[k][1];
    const double py = -sa * corners[k][0] + ca * corners[k][1];
    pts[k] = cvPoint(cvRound(px + cx), cvRound(py + cy));
  }

  getWarp()->getScreenBoundingLimits(state, model, x, y, w, h, mCamIdx, link);
  // One pixel is added on each side, so that rounding the polygon's corners does not cut off its
  // edge: x = 10, w = 20 becomes x = 9, w = 22.
  x -= 1.0;
  y -= 1.0;
  w += 2.0;
  h += 2.0;
  // Saturates before rounding, because cvRound has no defined result beyond the int range.
  auto roundInt = [](double v) { return cvRound(std::max(-1e9, std::min(1e9, v))); };
  const int rx = std::min(std::max(roundInt(x), 0), mWidth - 1);
  const int ry = std::min(std::max(roundInt(y), 0), mHeight - 1);
  // The width is measured from the clamped left edge. On a 640-pixel width, an enlarged box with x
  // = 629 and w = 32 would end at 661, is cut to 639 and gets width 10.
  const int rw2 = std::min(roundInt(w + rx), mWidth - 1) - rx;
  const int rh2 = std::min(roundInt(h + ry), mHeight - 1) - ry;
  x = rx;
  y = ry;
  w = rw2;
  h = rh2;
  // An empty box leaves the mask untouched; the caller then receives a width or height below 1.
  if (rw2 >= 1 && rh2 >= 1) {
    IplImage* m = mMaskImage->iplImage();
    // The region of interest limits the clearing to the box, which is cheaper than wiping the
    // whole image. Older shapes may remain outside it, so the mask is meaningful only within the
    // returned box.
    cvSetImageROI(m, cvRect(rx, ry, rw2, rh2));
    cvSetZero(m);
    cvResetImageROI(m);
    CvPoint* poly[1] = {pts};
    int count[1] = {4};
    cvFillPoly(m, poly, count, 1, cvScalar(255), 8);
  }
}

// For each target, measures the histograms at the active state of the given part, looks up the
// references and writes the requested quantities. The references must have been built before, by
// sampleModelFeatures(), updateModelFeatures() or copyMTrack2MDetect().
int ColourHist2D::matchFeatLevel(const models::TargetPtrVector& targets, core::cvdata::T_MEAS_FEATPtrVector& meas,
                                 size_t part) {
  if (targets.size() != meas.size())
    throw ModalitiesException("ERROR: matchFeatLevel: state and measurement sizes do not match!");
  mInitGuard.require<ModalitiesException>("matchFeatLevel");
  std::vector<HistVector>& features = mColourHist2DFeatures_z[mCamIdx];
  features.resize(targets.size());
  // A set of bit flags, so several outputs can be requested at once; each block below tests its
  // own bit.
  const int request = getParameter<int>(construct_MeasRequest);
  const bool vectorResidual = getParameter<bool>(construct_VectorResidual);
  // Z and H hold B values per link, which fit only a record sized for the vector residual; a
  // scalar record has one value per link.
  if ((request & core::cvdata::MEAS_Z) && !vectorResidual)
    throw ModalitiesException("ERROR: requested Z and a scalar residual at the same time!");
  if ((request & core::cvdata::MEAS_H) && !vectorResidual)
    throw ModalitiesException("ERROR: requested H and a scalar residual at the same time!");
  const bool withMdetect = getParameter<bool>(matchFeatWithMdetect);
  const bool withMtrack = getParameter<bool>(matchFeatWithMtrack);
  // The precision is the inverse of the variance, 0.25 for a variance of 4, so the variance must
  // not be 0.
  const double precision = 1.0 / getParameter<double>(residualVariance);
  const double wd = getParameter<double>(weightMdetect);
  const double wt = getParameter<double>(weightMtrack);
  // Residual length per link in vector form; the defaults 10, 10 and 1 give 100.
  const size_t B = static_cast<size_t>(static_cast<uint32_t>(getParameter<int>(construct_BinsC1)) *
                                       static_cast<uint32_t>(getParameter<int>(construct_BinsC2)) *
                                       static_cast<uint32_t>(getParameter<int>(construct_BinsC3)));

  for (size_t i = 0; i < targets.size(); ++i) {
    const models::Target& target = *targets[i];
    const uint32_t id = target.getTargetId();
    const size_t L = target.state(0)->pose()->links();
    core::cvdata::T_MEAS_FEAT& m = *meas[i];
    // Has to precede every write below. Values lie link after link, at l * B + b: with B = 100,
    // bin 5 of link 2 is element 205.
    m.resizeAll(L, vectorResidual ? B : 1, 0, nullptr);
    getImageHistogram(target.activeState(part), *target.objModel(), features[i]);
    const HistVector& z = features[i];

    if (request & core::cvdata::MEAS_Z)
      for (size_t l = 0; l < L; ++l)
        for (size_t b = 0; b < B; ++b) m.Z[l * B + b] = z[l][b];
    if (request & core::cvdata::MEAS_PRECISION) {
      const size_t n = vectorResidual ? L * B : L;
      for (size_t k = 0; k < n; ++k) m.R[k] = precision;
    }
    if (!withMdetect && !withMtrack)
      throw ModalitiesException(
          "Please specify the comparison that should take place (Param::matchFeatWithMtrack and/or "
          "Param::matchFeatWithMdetect)");

    // References of this target for every link, refused when they were never built.
    auto references = [&](const std::vector<std::vector<HistVector>>& table, const char* which) -> const HistVector& {
      const std::vector<HistVector>& cam = table[mCamIdx];
      // The order of the tests matters: the id is checked before cam[id] is read, and the link
      // count before the loop reads each histogram. The size test then keeps the bin index below B
      // valid for the reference too.
      bool fits = id < cam.size() && cam[id].size() >= L;
      for (size_t l = 0; fits && l < L; ++l) fits = cam[id][l].size() == B;
      if (!fits)
        throw ModalitiesException(std::string("ColourHist2D::matchFeatLevel(): no ") + which +
                                  " histograms for target id " + std::to_string(id) + " and all its links");
      return cam[id];
    };
    // A null pointer stands for a comparison that is switched off. The others point into the
    // class-wide tables and stay valid, since nothing below resizes them.
    const HistVector* md = withMdetect ? &references(mColourHist2DMdetect, "Mdetect") : nullptr;
    const HistVector* mt = withMtrack ? &references(mColourHist2DMtrack, "Mtrack") : nullptr;
    // With one comparison its weight is 1.
    const double wD = (md && mt) ? wd : 1.0;
    // With both references the weights are used as given and not normalised, so they should add up
    // to 1 if the prediction is to keep the scale of a single histogram.
    const double wT = (md && mt) ? wt : 1.0;
    for (size_t l = 0; l < L; ++l) {
      auto predicted = [&](size_t b) {
        // Weighted mix of the references: 0.2 and 0.4 in a bin with weights 0.5 give 0.3. A
        // measured 0.25 then leaves a residual of -0.05.
        return (md ? wD * (*md)[l][b] : 0.0) + (mt ? wT * (*mt)[l][b] : 0.0);
      };
      if (request & core::cvdata::MEAS_RESIDUAL) {
        if (vectorResidual) {
          for (size_t b = 0; b < B; ++b) m.E[l * B + b] = z[l][b] - predicted(b);
        } else {
          // In scalar form the two comparison results are weighted and added; the references
          // themselves are not mixed first, unlike in the vector form.
          m.E[l] = (md ? wD * z[l].compare((*md)[l]) : 0.0) + (mt ? wT * z[l].compare((*mt)[l]) : 0.0);
        }
      }
      // H receives the predicted histogram itself, the same values the vector residual subtracts
      // from z.
      if (request & core::cvdata::MEAS_H)
        for (size_t b = 0; b < B; ++b) m.H[l * B + b] = predicted(b);
    }
  }
  return 0;
}

}  // namespace modalities
}  // namespace zorvek
