// TemplateMap: construction, parameters, level images, template sampling and the online template.
// The matching operations are in TemplateMapMatching.cpp.
#include "zorvek/modalities/TemplateMap.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeAppearance.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/Math.h"
#include "zorvek/math/Vector.h"
#include "zorvek/math/Vector2.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"

#include <opencv2/imgproc/imgproc_c.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace zorvek {
namespace modalities {

using core::cvdata::Image;
using MapData = core::cvdata::TemplateMap;

// Builds and refreshes the grey-value templates of tracked targets and the smoothed camera images
// they are compared with. init() sizes the class-wide images and the per-object tables from the
// parameters, preProcess() fills the images from a frame, and sampleModelFeatures() makes one
// point map per target, from the object texture or from a file. The online update projects the map
// points with warpTemplate() and reads new grey values from the images preProcess() left behind,
// so a frame has to be preprocessed before it. The three stores below are indexed by camera and
// shared by the instances on it, while the point maps belong to one instance.
TemplateMap::LevelStore TemplateMap::mTemplateMapLevels;
TemplateMap::LevelStore TemplateMap::mTemplateMapGradX;
TemplateMap::LevelStore TemplateMap::mTemplateMapGradY;

namespace {

const char* const kSingleState = "ERROR: Template matching supports only targets with single-state distribution!";
const char* const kNotAllocated = "ERROR: Template map data have not been allocated for this target!";

// Lets one registration list serve both constructors: without a source the given default is used,
// with a source the default is ignored and the source's current value is read.
template <class T>
T valueOf(const TemplateMap* source, unsigned int id, T value) {
  return source ? source->getParameter<T>(id) : value;
}

// The camera's images already have the wanted count, size and format.
bool imagesFit(const std::vector<boost::shared_ptr<Image>>& images, size_t count, int w, int h, int bits) {
  if (images.size() != count) return false;
  for (const auto& im : images)
    if (!im || im->width() != w || im->height() != h || im->channels() != 0 || im->bitsPerChannel() != bits)
      return false;
  return true;
}

// Replaces the whole set when a single image does not fit, so a set does not mix old and new
// sizes. Fitting images keep their pixels. Replacing drops just this list's references; a caller
// holding pointers to the old images keeps them alive, but they are no longer filled.
void makeImages(std::vector<boost::shared_ptr<Image>>& images, size_t count, int w, int h, int bits) {
  if (imagesFit(images, count, w, h, bits)) return;
  images.assign(count, boost::shared_ptr<Image>());
  for (auto& im : images) im.reset(new Image(w, h, 0, bits));
}

// Kernel size of level l >= 1 of smoothingKernelSizes; throws unless it is positive and odd.
int kernelSize(const std::vector<int>& sizes, int l, const char* op) {
  // Entry 0 of the list is not read, because level 0 is unsmoothed, yet it has to be present:
  // three levels need a list of three entries, of which entries 1 and 2 are checked. An odd size
  // gives the Gaussian kernel a centre pixel, which OpenCV requires.
  if (static_cast<size_t>(l) >= sizes.size())
    throw ModalitiesException(std::string("TemplateMap::") + op + "(): smoothingKernelSizes holds " +
                              std::to_string(sizes.size()) + " entries, none for level " + std::to_string(l));
  if (sizes[l] < 1 || sizes[l] % 2 == 0)
    throw ModalitiesException(std::string("TemplateMap::") + op + "(): smoothingKernelSizes[" + std::to_string(l) +
                              "] = " + std::to_string(sizes[l]) + " is not a positive odd kernel size");
  return sizes[l];
}

// The object texture of a shape: 8-bit colour or grey; throws otherwise.
const Image& objectTexture(const core::cvdata::ShapeAppearance* shape) {
  // The local pointer ends with this call, so the returned reference is valid just as long as the
  // shape itself holds on to the texture.
  const boost::shared_ptr<Image> texture = shape ? shape->getObjTexture() : boost::shared_ptr<Image>();
  if (!texture || texture->iplImage() == nullptr)
    throw ModalitiesException("TemplateMap::buildTemplateMap(): the target's object model has no texture image");
  if (texture->bitsPerChannel() != 8 || (texture->nChannels() != 3 && texture->nChannels() != 1))
    throw ModalitiesException("TemplateMap::buildTemplateMap(): object texture of " +
                              std::to_string(texture->nChannels()) + " channel(s) of " +
                              std::to_string(texture->bitsPerChannel()) + " bits, not 8-bit colour or grey");
  return *texture;
}

// Sampling step: the coarsest grid over W x H texels with at most maxPoints candidates (every
// texel when maxPoints is not positive).
int samplingStep(int W, int H, int maxPoints) {
  // Widened before multiplying, so that the product is not formed in int.
  const long area = static_cast<long>(W) * H;
  int g = 1;
  // Stops at the first g for which the truncated quotient fits. For 640 x 480 texels and maxPoints
  // 1000, g = 17 gives 307200 / 289 = 1062, which is too many, and g = 18 gives 307200 / 324 =
  // 948, so the step is 18.
  if (maxPoints > 0 && maxPoints < area)
    while (area / (static_cast<long>(g) * g) > maxPoints) ++g;
  return g;
}

// The texture's grey image (level 0) and its Gaussian-smoothed versions with the kernel of each
// level above 0.
std::vector<Image> textureLevels(const Image& texture, int nRes, const std::vector<int>& kernels) {
  // The kernels must have passed kernelSize() before this runs, since they are indexed here
  // without a check. With nRes = 0 the result is empty and the texture is not read.
  std::vector<Image> levels;
  levels.reserve(static_cast<size_t>(nRes));
  for (int l = 0; l < nRes; ++l) levels.emplace_back(texture.width(), texture.height(), 0, 8);
  if (nRes > 0) {
    if (texture.nChannels() == 3)
      cvCvtColor(texture.iplImage(), levels[0].iplImage(), CV_BGR2GRAY);
    else
      cvCopy(texture.iplImage(), levels[0].iplImage());
    // Smoothing starts from level 0 at each level, so kernels do not accumulate. preProcess()
    // treats the camera frame in the same way, which keeps template and image values of one level
    // comparable.
    for (int l = 1; l < nRes; ++l)
      cvSmooth(levels[0].iplImage(), levels[l].iplImage(), CV_GAUSSIAN, kernels[l], kernels[l], 0, 0);
  }
  return levels;
}

// A template point at every g-th texel of the W x H texture inside the face's fan triangles (vertices 0, j + 1,
// j + 2), its model point interpolated barycentrically, its grey values read from every level.
void sampleFace(const std::vector<core::cvdata::ShapeAppearance::Edge>& e, int W, int H,
                const std::vector<Image>& levels, int g, int d, std::vector<MapData::TMAPFEATURE>& out) {
  const int nRes = static_cast<int>(levels.size());
  // Texture position of a vertex: column W s, row H (1 - t), since t = 0 is the bottom row.
  auto texPos = [&](size_t k) { return math::Vector2(W * e[k].texCoord1[0], H * (1.0 - e[k].texCoord1[1])); };
  // Written as j + 2 < size because the size is unsigned: a face with fewer than three vertices
  // gives no triangle instead of wrapping around. A quad gives the triangles (0, 1, 2) and (0, 2,
  // 3).
  for (size_t j = 0; j + 2 < e.size(); ++j) {
    const math::Vector2 A = texPos(0), B0 = texPos(j + 1), C0 = texPos(j + 2);
    const math::Vector4 &A3 = e[0].point1, &B30 = e[j + 1].point1, &C30 = e[j + 2].point1;
    const double minX = std::min({A[0], B0[0], C0[0]}), maxX = std::max({A[0], B0[0], C0[0]});
    const double minY = std::min({A[1], B0[1], C0[1]}), maxY = std::max({A[1], B0[1], C0[1]});
    // The grid starts at the corner of each triangle's own bounding box, not at texel 0: with minX
    // = 10.7 and g = 4 the columns 10, 14, 18 and so on are tried.
    for (int x = static_cast<int>(minX); x <= static_cast<int>(maxX); x += g) {
      for (int y = static_cast<int>(minY); y <= static_cast<int>(maxY); y += g) {
        // Texture coordinates 1 (column W) or 0 (row H) lie just outside the image.
        if (x < 0 || y < 0 || x >= W || y >= H) continue;
        const math::Vector2 p(x, y);
        // The containment test is tried in both vertex orders, because faces can run either way
        // round in the texture. Pointers allow B and C to be exchanged for this texel while B0 and
        // C0 stay as they are for the next one.
        const math::Vector2 *B = &B0, *C = &C0;
        const math::Vector4 *B3 = &B30, *C3 = &C30;
        if (math::Math::pointInTriangle(p, A, B0, C0)) {
        } else if (math::Math::pointInTriangle(p, A, C0, B0)) {
          // The model points must be exchanged together with the texture positions, or the weights
          // b and c below would be applied to the wrong corners.
          std::swap(B, C);
          std::swap(B3, C3);
        } else {
          continue;
        }
        // Barycentric coordinates of p in (A, B, C).
        const double k = 1.0 / (((*B)[0] - A[0]) * ((*C)[1] - A[1]) - ((*C)[0] - A[0]) * ((*B)[1] - A[1]));
        const double b = ((p[0] - A[0]) * ((*C)[1] - A[1]) - ((*C)[0] - A[0]) * (p[1] - A[1])) * k;
        const double c = (((*B)[0] - A[0]) * (p[1] - A[1]) - (p[0] - A[0]) * ((*B)[1] - A[1])) * k;
        MapData::TMAPFEATURE f(nRes, d);
        // The texture weights carry over to the surface because the mapping is affine within one
        // triangle. Written as offsets from A3, the formula needs no separate weight for A.
        f.x = A3[0] + ((*B3)[0] - A3[0]) * b + ((*C3)[0] - A3[0]) * c;
        f.y = A3[1] + ((*B3)[1] - A3[1]) * b + ((*C3)[1] - A3[1]) * c;
        f.z = A3[2] + ((*B3)[2] - A3[2]) * b + ((*C3)[2] - A3[2]) * c;
        for (int l = 0; l < nRes; ++l) {
          // Online and reference values start out equal, so the two templates agree until the
          // first online update.
          const unsigned char g0 = *levels[l](static_cast<uint32_t>(x), static_cast<uint32_t>(y), 0);
          f.refGreyValues[l] = g0;
          f.onlineGreyValues[l] = g0;
        }
        out.push_back(f);
      }
    }
  }
}

}  // namespace

std::string TemplateMap::fewerLevels(int mapLevels, int nRes) {
  return "a template map of " + std::to_string(mapLevels) + " levels for construct_NumResolutions " +
         std::to_string(nRes);
}

TemplateMap::TemplateMap(modelprojection::Warp* warp, int camIdx)
    : Modality(warp, camIdx),
      mSubsampleStep(1),
      mSimplexPartition(0),
      mSubsampleOffset(0),
      mCurrentLevel(0),
      mSimplexMinimizer(nullptr),
      mSimplexStepVector(nullptr),
      mSimplexStartVector(nullptr),
      mSimplexFunction(),
      mResx(0),
      mResy(0) {
  // The index later selects an entry of the class-wide vectors and is cast to unsigned for the
  // warp, where a negative value would turn into a huge one.
  if (camIdx < 0)
    throw ModalitiesException("TemplateMap::TemplateMap(): camera index " + std::to_string(camIdx) +
                              " is negative (the modality keeps per-camera images)");
  registerParameters(nullptr);
}

// The order matters: init() reads the parameters, so they are registered first, and it sizes the x
// ln x table by the largest map, so the maps are cloned first. Cloning gives the copy its own
// points, whose projections and online values change independently of the source. The search state
// and current level start afresh.
TemplateMap::TemplateMap(const TemplateMap& other)
    : Modality(other),
      mSubsampleStep(other.mSubsampleStep),
      mSimplexPartition(0),
      mSubsampleOffset(other.mSubsampleOffset),
      mCurrentLevel(0),
      mSimplexMinimizer(nullptr),
      mSimplexStepVector(nullptr),
      mSimplexStartVector(nullptr),
      mSimplexFunction(),
      mResx(0),
      mResy(0) {
  registerParameters(&other);
  mTemplateMaps.resize(other.mTemplateMaps.size());
  for (size_t i = 0; i < other.mTemplateMaps.size(); ++i)
    if (other.mTemplateMaps[i]) mTemplateMaps[i].reset(other.mTemplateMaps[i]->clone());
  init();
}

TemplateMap::~TemplateMap() = default;

// A null source registers the defaults. A new parameter needs its line here, with the same type in
// both halves, or neither fresh objects nor copies will have it.
void TemplateMap::registerParameters(const TemplateMap* s) {
  addParameter<bool>(construct_BuildFromTexture, valueOf<bool>(s, construct_BuildFromTexture, false));
  addParameter<bool>(construct_ComputeJacobian, valueOf<bool>(s, construct_ComputeJacobian, false));
  addParameter<int>(construct_MaxTemplatePoints, valueOf<int>(s, construct_MaxTemplatePoints, -1));
  addParameter<int>(construct_NumHistoBins, valueOf<int>(s, construct_NumHistoBins, 32));
  // The default 0 passes init(), which then makes no level images, but preProcess() refuses it.
  // The application therefore sets the level count first and runs init() afterwards.
  addParameter<int>(construct_NumResolutions, valueOf<int>(s, construct_NumResolutions, 0));
  addParameter<bool>(construct_DebugMode, valueOf<bool>(s, construct_DebugMode, false));
  addParameter<std::vector<std::string>>(construct_TemplateFiles,
                                         valueOf<std::vector<std::string>>(s, construct_TemplateFiles, {}));
  addParameter<double>(featMeasNoise, valueOf<double>(s, featMeasNoise, 1.0));
  addParameter<double>(objMeasNoise, valueOf<double>(s, objMeasNoise, 1.0));
  addParameter<int>(coarseToFineIters, valueOf<int>(s, coarseToFineIters, -1));
  addParameter<SimFuncType>(simFunction, valueOf<SimFuncType>(s, simFunction, MUTUAL_INFORMATION));
  addParameter<bool>(onlineTemplateUpdate, valueOf<bool>(s, onlineTemplateUpdate, false));
  addParameter<double>(lossThreshold, valueOf<double>(s, lossThreshold, 0.88));
  addParameter<double>(offlineTemplateWeight, valueOf<double>(s, offlineTemplateWeight, 1.0));
  addParameter<bool>(rotateSubsampleOffset, valueOf<bool>(s, rotateSubsampleOffset, true));
  addParameter<std::vector<std::vector<double>>>(simplexStepSizes,
                                                 valueOf<std::vector<std::vector<double>>>(s, simplexStepSizes, {}));
  addParameter<std::vector<int>>(smoothingKernelSizes, valueOf<std::vector<int>>(s, smoothingKernelSizes, {}));
  addParameter<std::vector<int>>(simplexSubsampleSteps, valueOf<std::vector<int>>(s, simplexSubsampleSteps, {}));
}

// The guard is withdrawn first and granted on the last line, so an init() that throws halfway
// leaves the object refusing work instead of running on buffers of mixed sizes.
void TemplateMap::init() {
  mInitGuard.invalidate();
  Modality::init();
  const int nRes = getParameter<int>(construct_NumResolutions);
  const int B = getParameter<int>(construct_NumHistoBins);
  if (nRes < 0)
    throw ModalitiesException("TemplateMap::init(): construct_NumResolutions " + std::to_string(nRes) + " is negative");
  // Grey values have 8 bits, so more than 256 bins could not all be reached, and at least one is
  // needed for the table below.
  if (B < 1 || B > 256)
    throw ModalitiesException("TemplateMap::init(): construct_NumHistoBins " + std::to_string(B) +
                              " is not in 1 .. 256");

  mWarp->getImageSensor(static_cast<unsigned>(mCamIdx))->projectionLayerSize(mResx, mResy);
  const size_t nSensors = mWarp->getImageSensorCount();
  // The stores grow but do not shrink here, which keeps the images of other cameras and their
  // instances in place.
  for (LevelStore* store : {&mTemplateMapLevels, &mTemplateMapGradX, &mTemplateMapGradY})
    if (store->size() < nSensors) store->resize(nSensors);
  makeImages(mTemplateMapLevels[mCamIdx], static_cast<size_t>(nRes), mResx, mResy, 8);
  // With Jacobian mode off the gradient images are left untouched, as another instance on this
  // camera may use them. Switching the mode on later needs a new init(), which preProcess()
  // checks. The signed format is needed because a derivative is negative where brightness falls.
  if (getParameter<bool>(construct_ComputeJacobian)) {
    makeImages(mTemplateMapGradX[mCamIdx], static_cast<size_t>(nRes), mResx, mResy, -16);
    makeImages(mTemplateMapGradY[mCamIdx], static_cast<size_t>(nRes), mResx, mResy, -16);
  }

  // A joint histogram has one counter per pair of bins: the default of 32 bins gives 32 x 32 =
  // 1024 counters, against 32 in each single histogram.
  const size_t nb = static_cast<size_t>(B);
  mJointHistoRef.assign(nb * nb, 0);
  mJointHistoOnline.assign(nb * nb, 0);
  mHistoImage.assign(nb, 0);
  mHistoRef.assign(nb, 0);
  mHistoOnline.assign(nb, 0);

  // An existing table is kept, since sampleModelFeatures() enlarges it when larger maps arrive.
  // Without maps n is 0 and the table holds the single entry for a count of zero.
  if (!mXLogXTable) {
    size_t n = 0;
    for (const auto& map : mTemplateMaps)
      if (map) n = std::max(n, map->size());
    ensureXLogXTable(n);
  }

  // Maps a grey value to its bin by truncation. With 32 bins, 7 gives 0.875 and bin 0, 8 gives bin
  // 1, and 255 gives 31.875 and bin 31. Dividing by 256 rather than 255 keeps the top value inside
  // the last bin.
  mBinTable.resize(256);
  for (int v = 0; v < 256; ++v) mBinTable[v] = static_cast<int>((B * v) / 256.0);

  if (getParameter<bool>(construct_DebugMode))
    mDebugImage.reset(new Image(mResx, mResy, 2, 8));
  else
    mDebugImage.reset();

  // Both lists have one slot because the internal search handles one target at a time; the target
  // slot stays null until a search fills it. A repeated init() replaces the record, so a pointer
  // taken earlier from getSimplexMeas() must not be kept across it.
  mSimplexTargets.assign(1, boost::shared_ptr<models::Target>());
  mSimplexMeas.assign(1, boost::shared_ptr<core::cvdata::T_MEAS_FEAT>(new core::cvdata::T_MEAS_FEAT(1, 0, 0, nullptr)));
  mInitGuard.markReady();
}

// Entry i holds i ln i, for example 4 ln 4 = 5.545 at index 4, so counts from 0 to n need n + 1
// entries. Entry 0 is set by hand to the limit 0, as 0 times ln 0 would give NaN. A large enough
// table is reused, and a new one replaces it once fully filled.
void TemplateMap::ensureXLogXTable(size_t n) {
  if (mXLogXTable && mXLogXTable->dimension() >= n + 1) return;
  std::unique_ptr<math::Vector> table(new math::Vector(static_cast<unsigned>(n + 1)));
  (*table)[0] = 0.0;
  for (size_t i = 1; i <= n; ++i) (*table)[i] = static_cast<double>(i) * std::log(static_cast<double>(i));
  mXLogXTable = std::move(table);
}

std::vector<boost::shared_ptr<Image>> TemplateMap::getLevelImages(int camIdx) {
  if (camIdx < 0 || static_cast<size_t>(camIdx) >= mTemplateMapLevels.size()) return {};
  // Copies the pointers, not the pixels: the next preProcess() on this camera changes what the
  // caller sees, unless the images were remade in between.
  return mTemplateMapLevels[camIdx];
}

boost::shared_ptr<MapData> TemplateMap::getTemplateMap(uint32_t targetId) const {
  return targetId < mTemplateMaps.size() ? mTemplateMaps[targetId] : boost::shared_ptr<MapData>();
}

// The list is indexed by target id and may have gaps, so an id within range can still have no map;
// both cases give the same message.
MapData& TemplateMap::mapOf(const models::Target& target) const {
  const uint32_t id = target.getTargetId();
  if (id >= mTemplateMaps.size() || !mTemplateMaps[id]) throw ModalitiesException(kNotAllocated);
  return *mTemplateMaps[id];
}

int TemplateMap::preProcess(const Image& image) {
  if (mNChildren != 0) {
    // The cast selects the base overload for general data; passing the Image itself would pick the
    // image overload. This branch comes before the guard, so a modality with children does not
    // need its own init() here.
    Modality::preProcess(static_cast<const core::cvdata::CvData&>(image));
    return 0;
  }
  mInitGuard.require<ModalitiesException>("preProcess");
  const int nRes = getParameter<int>(construct_NumResolutions);
  if (nRes < 1)
    throw ModalitiesException("TemplateMap::preProcess(): construct_NumResolutions " + std::to_string(nRes) +
                              " is below 1 (set it, then run init())");
  // The OpenCV conversion below does not resize, so the frame has to match the level images
  // exactly.
  if (image.width() != mResx || image.height() != mResy || image.nChannels() != 3 || image.bitsPerChannel() != 8)
    throw ModalitiesException("TemplateMap::preProcess(): image of " + std::to_string(image.width()) + " x " +
                              std::to_string(image.height()) + ", " + std::to_string(image.nChannels()) +
                              " channel(s) of " + std::to_string(image.bitsPerChannel()) + " bits for a camera of " +
                              std::to_string(mResx) + " x " + std::to_string(mResy) + " (three 8-bit channels)");
  const bool jacobian = getParameter<bool>(construct_ComputeJacobian);
  std::vector<boost::shared_ptr<Image>>& levels = mTemplateMapLevels[mCamIdx];
  // Another instance's init() on this camera may have remade the images for another level count.
  if (!imagesFit(levels, static_cast<size_t>(nRes), mResx, mResy, 8) ||
      (jacobian && (!imagesFit(mTemplateMapGradX[mCamIdx], static_cast<size_t>(nRes), mResx, mResy, -16) ||
                    !imagesFit(mTemplateMapGradY[mCamIdx], static_cast<size_t>(nRes), mResx, mResy, -16))))
    throw ModalitiesException(
        "TemplateMap::preProcess(): the camera's level images do not match this modality; run init()");
  const std::vector<int> kernels = getParameter<std::vector<int>>(smoothingKernelSizes);
  // All kernels are checked before the first image is written, so a bad entry leaves the previous
  // frame's levels complete.
  for (int l = 1; l < nRes; ++l) kernelSize(kernels, l, "preProcess");

  cvCvtColor(image.iplImage(), levels[0]->iplImage(), CV_BGR2GRAY);
  for (int l = 0; l < nRes; ++l) {
    if (l > 0) {
      const int k = kernels[l];
      cvSmooth(levels[0]->iplImage(), levels[l]->iplImage(), CV_GAUSSIAN, k, k, 0, 0);
    }
    if (jacobian) {
      // The 3 x 3 Sobel response is not normalised: a ramp rising by 5 grey values per pixel gives
      // 4 x 10 = 40, eight times the slope. Its largest magnitude for 8-bit input is 4 x 255 =
      // 1020, which fits the signed 16-bit images.
      cvSobel(levels[l]->iplImage(), mTemplateMapGradX[mCamIdx][l]->iplImage(), 1, 0, 3);
      cvSobel(levels[l]->iplImage(), mTemplateMapGradY[mCamIdx][l]->iplImage(), 0, 1, 3);
    }
  }
  return 0;
}

int TemplateMap::sampleModelFeatures(const models::TargetPtrVector& targets) {
  const uint32_t maxTargets = models::Target::maxNoTargets();
  if (mTemplateMaps.size() < maxTargets) mTemplateMaps.resize(maxTargets);
  for (const auto& t : targets)
    if (t->getTargetId() >= maxTargets)
      throw ModalitiesException("TemplateMap::sampleModelFeatures(): target id " + std::to_string(t->getTargetId()) +
                                " is not below Target::maxNoTargets()");
  // Names are matched by position in the target list, not by target id, so the list order has to
  // be the same when maps are saved and when they are read again.
  std::vector<std::string> files = getParameter<std::vector<std::string>>(construct_TemplateFiles);
  if (files.size() < targets.size())
    throw ModalitiesException("TemplateMap::sampleModelFeatures(): construct_TemplateFiles holds " +
                              std::to_string(files.size()) + " file names for " + std::to_string(targets.size()) +
                              " targets");

  if (getParameter<bool>(construct_BuildFromTexture)) {
    buildTemplateMap(targets);
    for (size_t i = 0; i < targets.size(); ++i) mTemplateMaps[targets[i]->getTargetId()]->save(files[i]);
  } else {
    const int nRes = getParameter<int>(construct_NumResolutions);
    const bool jacobian = getParameter<bool>(construct_ComputeJacobian);
    for (size_t i = 0; i < targets.size(); ++i) {
      // d is the number of pose derivatives given to the map for its points, and is zero outside
      // Jacobian mode. It is fixed when the map is made, so the mode should be chosen before
      // sampling.
      const int d = jacobian ? static_cast<int>(targets[i]->state(0)->poseDoF()) : 0;
      mTemplateMaps[targets[i]->getTargetId()].reset(new MapData(nRes, d, &files[i]));
    }
  }

  for (const auto& t : targets)
    for (MapData::TMAPFEATURE& f : mTemplateMaps[t->getTargetId()]->getTmap()) f.visible = true;
  // The maximum runs over all maps held, including those of targets not in this call, because one
  // table serves them all.
  size_t n = 0;
  for (const auto& map : mTemplateMaps)
    if (map) n = std::max(n, map->size());
  ensureXLogXTable(n);
  return 0;
}

// Works from parameters and textures alone and uses no camera image, so it does not ask for a
// completed init().
int TemplateMap::buildTemplateMap(const models::TargetPtrVector& targets) {
  const int nRes = getParameter<int>(construct_NumResolutions);
  const int maxPoints = getParameter<int>(construct_MaxTemplatePoints);
  const bool jacobian = getParameter<bool>(construct_ComputeJacobian);
  const std::vector<int> kernels = getParameter<std::vector<int>>(smoothingKernelSizes);
  const uint32_t maxTargets = models::Target::maxNoTargets();

  for (const auto& target : targets) {
    // A template point stores one projected position, and warpTemplate() computes it from state 0,
    // so several states per target could not be represented.
    if (target->nofStates() > 1) throw ModalitiesException(kSingleState);
    if (target->getTargetId() >= maxTargets)
      throw ModalitiesException("TemplateMap::buildTemplateMap(): target id " + std::to_string(target->getTargetId()) +
                                " is not below Target::maxNoTargets()");
    const core::cvdata::ShapeAppearance* shape = target->objModel()->getShapeApp();
    const Image& texture = objectTexture(shape);
    for (int l = 1; l < nRes; ++l) kernelSize(kernels, l, "buildTemplateMap");
    const int g = samplingStep(texture.width(), texture.height(), maxPoints);
    const std::vector<Image> levels = textureLevels(texture, nRes, kernels);

    const int d = jacobian ? static_cast<int>(target->state(0)->poseDoF()) : 0;
    // The points of all faces are collected in this local map, which is stored after the last
    // face. An exception during sampling thus leaves the target's earlier map in place, though
    // targets before it in the list already have their new ones.
    MapData map(nRes, d, nullptr);
    map.getTmap().clear();
    std::cout << "Sampling the texture map to get object template points..." << std::endl;
    for (const auto& face : shape->faces())
      sampleFace(face->edges, texture.width(), texture.height(), levels, g, d, map.getTmap());
    std::cout << "Done." << std::endl;
    if (mTemplateMaps.size() <= target->getTargetId()) mTemplateMaps.resize(maxTargets);
    mTemplateMaps[target->getTargetId()].reset(new MapData(map));
  }
  return 0;
}

int TemplateMap::warpTemplate(const models::TargetPtrVector& targets) {
  const bool jacobian = getParameter<bool>(construct_ComputeJacobian);
  for (const auto& target : targets) {
    if (target->nofStates() > 1) throw ModalitiesException(kSingleState);
    MapData& map = mapOf(*target);
    core::cvdata::Pose& pose = *target->state(0)->pose();
    for (MapData::TMAPFEATURE& f : map.getTmap()) {
      // Points that are not visible keep the u, v of an earlier projection, so readers of these
      // positions have to test visible as well.
      if (!f.visible) continue;
      const double xyz[3] = {f.x, f.y, f.z};
      double uv[2];
      mWarp->warpPoint(pose, xyz, uv, jacobian ? &f.dU : nullptr, jacobian ? &f.dV : nullptr, mCamIdx, 0);
      f.u = uv[0];
      f.v = uv[1];
    }
  }
  return 0;
}

void TemplateMap::updateOnlineTemplate(const models::TargetPtrVector& targets,
                                       std::vector<boost::shared_ptr<Image>>& levels) {
  const int nRes = getParameter<int>(construct_NumResolutions);
  if (levels.size() != static_cast<size_t>(nRes))
    throw ModalitiesException("ERROR: the number of resolutions differ from the internal class parameter!");
  for (size_t l = 0; l < levels.size(); ++l) {
    const boost::shared_ptr<Image>& im = levels[l];
    if (!im || im->iplImage() == nullptr || im->nChannels() != 1 || im->bitsPerChannel() != 8)
      throw ModalitiesException("TemplateMap::updateOnlineTemplate(): level " + std::to_string(l) +
                                " is not an 8-bit grey image");
  }
  // The projection has to come first, since the loop below samples at the u, v it stores. The
  // level list was checked before it, so a wrong list changes no point.
  warpTemplate(targets);
  for (const auto& target : targets) {
    MapData& map = mapOf(*target);
    // The inner loop indexes the grey values of a point up to nRes - 1. A map sampled or read for
    // fewer levels would be overrun, while additional levels are simply left alone.
    if (map.nLevels() < nRes)
      throw ModalitiesException("TemplateMap::updateOnlineTemplate(): " + fewerLevels(map.nLevels(), nRes));
    for (MapData::TMAPFEATURE& f : map.getTmap()) {
      if (!f.visible) continue;
      for (int l = 0; l < nRes; ++l) {
        const Image& I = *levels[l];
        // 0 <= floor(u) < width - 1, written so that negative and non-finite positions fail.
        if (!(f.u >= 0.0 && f.u < I.width() - 1 && f.v >= 0.0 && f.v < I.height() - 1)) continue;
        // For a non-negative position the cast equals floor. With a width of 640, u = 638.9 reads
        // columns 638 and 639, while u = 639.0 was already rejected because column 640 does not
        // exist.
        const uint32_t iu = static_cast<uint32_t>(f.u), iv = static_cast<uint32_t>(f.v);
        const double dx = f.u - iu, dy = f.v - iv;
        // Bilinear interpolation of the four neighbours.
        const double value = (1 - dx) * (1 - dy) * *I(iu, iv, 0) + dx * (1 - dy) * *I(iu + 1, iv, 0) +
                             (1 - dx) * dy * *I(iu, iv + 1, 0) + dx * dy * *I(iu + 1, iv + 1, 0);
        // The weights sum to 1, so the value stays within 0 to 255, and the cast drops the
        // fraction. With dx = 0.25, dy = 0.5 and neighbours 100, 120 above 140, 160 the sum is
        // 37.5 + 15 + 52.5 + 20 = 125.
        f.onlineGreyValues[l] = static_cast<unsigned char>(value);
      }
    }
  }
}

// Overwrites the reference for good: a later resetOnlineTemplate() returns to the values taken
// here, not to the sampled ones. Points that were hidden or outside the image pass on whatever
// online value they held before.
int TemplateMap::updateAllTemplate(const models::TargetPtrVector& targets) {
  mInitGuard.require<ModalitiesException>("updateAllTemplate");
  updateOnlineTemplate(targets, mTemplateMapLevels[mCamIdx]);
  for (const auto& target : targets)
    for (MapData::TMAPFEATURE& f : mapOf(*target).getTmap()) f.refGreyValues = f.onlineGreyValues;
  return 0;
}

// Needs neither a frame nor init(), as it copies between the two value lists of the stored points.
void TemplateMap::resetOnlineTemplate(const models::TargetPtrVector& targets) {
  for (const auto& target : targets)
    for (MapData::TMAPFEATURE& f : mapOf(*target).getTmap()) f.onlineGreyValues = f.refGreyValues;
}

// The camera's levels must still hold the frame to which the target poses belong, or grey values
// from the wrong places enter the online template. With the parameter off, nothing is touched and
// init() is not required.
int TemplateMap::updateModelFeatures(const models::TargetPtrVector& targets) {
  if (getParameter<bool>(onlineTemplateUpdate)) {
    mInitGuard.require<ModalitiesException>("updateModelFeatures");
    updateOnlineTemplate(targets, mTemplateMapLevels[mCamIdx]);
  }
  return 0;
}

}  // namespace modalities
}  // namespace zorvek
