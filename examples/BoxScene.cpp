#include "BoxScene.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/models/ObjModel.h"

#include <GL/glew.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace examples {

using namespace zorvek;

namespace {

// Texture resolution of the box faces, pixels per metre (a 0.2 m face is 300 pixels wide).
constexpr double kTexelsPerMetre = 1500.0;
// Cell size of the background texture at the output resolution, pixels, and the range of its
// grey values: darker than the light band along the box's edges, so that the box's outline
// stands out against every cell.
constexpr int kBackgroundCell = 16;
constexpr int kBackgroundLow = 40;
constexpr int kBackgroundHigh = 120;
// Colour of the plain band (BGR).
const cv::Scalar kBandColour(205, 210, 215);
// Occlusion: the bar passes in front of the box once every kOcclusionPeriod frames, taking
// kOcclusionFrames frames, the first pass starting at frame kOcclusionStart.
constexpr int kOcclusionStart = 20;
constexpr int kOcclusionPeriod = 100;
constexpr int kOcclusionFrames = 60;
// Period of the brightness change, frames.
constexpr double kBrightnessPeriod = 80.0;

// Random blobs (discs and rectangles of random colours) over a base colour, then a slight blur;
// with a plain band of `band` pixels along the border.
cv::Mat faceTexture(cv::RNG& rng, int width, int height, int band) {
  cv::Mat t(height, width, CV_8UC3, cv::Scalar(rng.uniform(60, 200), rng.uniform(60, 200), rng.uniform(60, 200)));
  const int blobs = width * height / 250;
  for (int k = 0; k < blobs; ++k) {
    const cv::Point c(rng.uniform(0, width), rng.uniform(0, height));
    const cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
    const int r = rng.uniform(3, 14);
    if (rng.uniform(0, 2) == 0)
      cv::circle(t, c, r, colour, cv::FILLED, cv::LINE_AA);
    else
      cv::rectangle(t, cv::Rect(c.x - r, c.y - r / 2, 2 * r, r), colour, cv::FILLED, cv::LINE_AA);
  }
  cv::GaussianBlur(t, t, cv::Size(0, 0), 0.8);
  if (band > 0) cv::rectangle(t, cv::Rect(0, 0, width, height), kBandColour, 2 * band);
  return t;
}

boost::shared_ptr<core::cvdata::Image> toImage(const cv::Mat& m) {
  return boost::shared_ptr<core::cvdata::Image>(new core::cvdata::Image(m));
}

// Principal point of the supersampled camera for a camera of the given side centred at side / 2.
// Pixel i of the camera covers pixels s i ... s i + s - 1 of the supersampled picture, so pixel
// centres (integer positions) map as u -> s u + (s - 1) / 2.
double supersampledCentre(int side, int s) { return 0.5 * side * s + 0.5 * (s - 1); }

}  // namespace

BoxScene::BoxScene(const Config& config)
    : mConfig(config),
      mRenderCamera(config.width * config.supersample, config.height * config.supersample,
                    config.focal * config.supersample, config.focal * config.supersample,
                    supersampledCentre(config.width, config.supersample),
                    supersampledCentre(config.height, config.supersample)),
      mRenderSensors{&mRenderCamera},
      mRenderWarp(mRenderSensors) {
  if (config.width < 64 || config.height < 64 || !(config.focal > 0.0) || config.supersample < 1 ||
      config.supersample > 4 || !(config.sizeX > 0.0) || !(config.sizeY > 0.0) || !(config.sizeZ > 0.0) ||
      !(config.band >= 0.0 && config.band < 0.5) || !(config.speed > 0.0) || !(config.noise >= 0.0) ||
      !(config.brightness >= 0.0 && config.brightness < 1.0))
    throw std::invalid_argument("BoxScene: a size, the focal length, the band, the speed, the noise or the "
                                "brightness amplitude is out of range");

  cv::RNG rng(config.seed);
  // Faces in the factory's order +x, -x, +y, -y, +z, -z; the sides span (y or x) by z, the top
  // and bottom x by y.
  const double faceSize[6][2] = {{config.sizeY, config.sizeZ}, {config.sizeY, config.sizeZ},
                                 {config.sizeX, config.sizeZ}, {config.sizeX, config.sizeZ},
                                 {config.sizeX, config.sizeY}, {config.sizeX, config.sizeY}};
  std::vector<boost::shared_ptr<core::cvdata::Image>> textures;
  for (const auto& size : faceSize) {
    const int w = int(std::lround(size[0] * kTexelsPerMetre)), h = int(std::lround(size[1] * kTexelsPerMetre));
    const int band = int(std::lround(config.band * std::min(w, h)));
    textures.push_back(toImage(faceTexture(rng, w, h, band)));
  }
  mShape.reset(new core::cvdata::ShapeAppearance(
      core::cvdata::ShapeFactory::box(config.sizeX, config.sizeY, config.sizeZ, 0, textures)));

  // Background: random grey cells, slightly tinted, with a few lines, at the rendering resolution.
  const int s = config.supersample;
  const int cellsX = config.width / kBackgroundCell + 1, cellsY = config.height / kBackgroundCell + 1;
  cv::Mat grey(cellsY, cellsX, CV_8UC1), cells;
  rng.fill(grey, cv::RNG::UNIFORM, cv::Scalar(kBackgroundLow), cv::Scalar(kBackgroundHigh));
  cv::merge(std::vector<cv::Mat>{grey * 0.8, grey * 0.9, grey}, cells);
  cv::resize(cells, mBackground, cv::Size(cellsX * kBackgroundCell * s, cellsY * kBackgroundCell * s), 0, 0,
             cv::INTER_NEAREST);
  mBackground = mBackground(cv::Rect(0, 0, config.width * s, config.height * s)).clone();
  for (int k = 0; k < 12; ++k)
    cv::line(mBackground, cv::Point(rng.uniform(0, mBackground.cols), rng.uniform(0, mBackground.rows)),
             cv::Point(rng.uniform(0, mBackground.cols), rng.uniform(0, mBackground.rows)),
             cv::Scalar::all(rng.uniform(30, 230)), 3 * s, cv::LINE_AA);
  cv::GaussianBlur(mBackground, mBackground, cv::Size(0, 0), 1.0 * s);

  // The occluder: grey stripes.
  mBarTexture = cv::Mat(config.height, config.width, CV_8UC3);
  for (int x = 0; x < config.width; ++x)
    mBarTexture.col(x).setTo(((x / 6) % 2) ? cv::Scalar(90, 90, 90) : cv::Scalar(150, 150, 150));
}

BoxScene::~BoxScene() = default;

math::Vector BoxScene::truth(int frame) const {
  // A smooth path: every degree of freedom a sine of its own period (frames at speed 1).
  const double t = pathTime(frame);
  const double k = 2.0 * M_PI;
  math::Vector d(6);
  d[0] = 0.05 * std::sin(k * t / 240.0);
  d[1] = 0.03 * std::sin(k * t / 180.0 + 0.5);
  d[2] = 0.60 + 0.04 * std::sin(k * t / 300.0);
  d[3] = 0.55 + 0.25 * std::sin(k * t / 200.0);
  d[4] = -0.60 + 0.30 * std::sin(k * t / 260.0 + 1.0);
  d[5] = 0.15 + 0.20 * std::sin(k * t / 320.0 + 2.0);
  return d;
}

input::ImageSensor BoxScene::camera() const {
  return input::ImageSensor(mConfig.width, mConfig.height, mConfig.focal, mConfig.focal, 0.5 * mConfig.width,
                            0.5 * mConfig.height);
}

void BoxScene::setUp(modelprojection::GLScene& scene, const models::ObjModel* model) {
  mModel = model;
  mRenderer.reset(new modelprojection::GLRenderer(&mRenderWarp, &scene));
  mRenderer->setParameter<int>(modelprojection::GLRenderer::construct_FboWidth, mConfig.width * mConfig.supersample);
  mRenderer->setParameter<int>(modelprojection::GLRenderer::construct_FboHeight, mConfig.height * mConfig.supersample);
  mRenderer->init();
  mBackgroundTexture.reset(
      new core::cvdata::TextureGpu(core::cvdata::Image(mBackground), GL_RGB8, GL_TEXTURE_RECTANGLE_ARB));
}

void BoxScene::tearDown() {
  mBackgroundTexture.reset();
  mRenderer.reset();
}

cv::Rect2d BoxScene::screenBox(int frame) const {
  std::vector<cv::Point3d> corners;
  for (int i = 0; i < 8; ++i)
    corners.emplace_back((i & 1 ? 0.5 : -0.5) * mConfig.sizeX, (i & 2 ? 0.5 : -0.5) * mConfig.sizeY,
                         (i & 4 ? 0.5 : -0.5) * mConfig.sizeZ);
  const math::Vector d = truth(frame);
  const cv::Matx33d K(mConfig.focal, 0, 0.5 * mConfig.width, 0, mConfig.focal, 0.5 * mConfig.height, 0, 0, 1);
  std::vector<cv::Point2d> uv;
  cv::projectPoints(corners, cv::Vec3d(d[3], d[4], d[5]), cv::Vec3d(d[0], d[1], d[2]), K, cv::noArray(), uv);
  const cv::Rect2d box = cv::boundingRect(std::vector<cv::Point2f>(uv.begin(), uv.end()));
  return box;
}

double BoxScene::occludedShare(int frame) const {
  if (!mConfig.occlusion || frame < kOcclusionStart) return 0.0;
  const int phase = (frame - kOcclusionStart) % kOcclusionPeriod;
  if (phase >= kOcclusionFrames) return 0.0;
  // The bar, a third of the box's width, runs from just left of the box to just right of it.
  const cv::Rect2d box = screenBox(frame);
  const double barWidth = box.width / 3.0;
  const double left = box.x - barWidth + (box.width + barWidth) * phase / double(kOcclusionFrames - 1);
  const double hidden = std::max(0.0, std::min(left + barWidth, box.x + box.width) - std::max(left, box.x));
  return hidden / box.width;
}

void BoxScene::occlude(int frame, cv::Mat& image) const {
  if (occludedShare(frame) <= 0.0) return;
  const int phase = (frame - kOcclusionStart) % kOcclusionPeriod;
  const cv::Rect2d box = screenBox(frame);
  const double barWidth = box.width / 3.0;
  const double left = box.x - barWidth + (box.width + barWidth) * phase / double(kOcclusionFrames - 1);
  const cv::Rect bar = cv::Rect(int(std::lround(left)), 0, int(std::lround(barWidth)), image.rows) &
                       cv::Rect(0, 0, image.cols, image.rows);
  if (bar.area() > 0) mBarTexture(bar).copyTo(image(bar));
}

void BoxScene::render(int frame, cv::Mat& out) {
  if (!mRenderer) throw std::logic_error("BoxScene::render(): setUp() must run first");
  boost::shared_ptr<core::State> state(mModel->prototypeState().clone());
  state->pose()->setData(truth(frame));
  mRenderWarp.createPoseCamData(*state->pose());
  mRenderWarp.warpUpdate(*state, 0);
  modelprojection::GLRenderer::StateVector states{state};
  modelprojection::GLRenderer::ModelVector models{const_cast<models::ObjModel*>(mModel)};
  std::vector<int> links{-1};
  core::cvdata::Image picture;
  mRenderer->drawObjectsIntoImage(states, models, 0, links, picture, modelprojection::GLRenderer::DRAW_TEXTURED,
                                  modelprojection::GLRenderer::HIDDEN_SHOW, mBackgroundTexture.get(), false);
  // Area average down to the output size: output pixel (i, j) is the mean of its s x s block.
  cv::resize(picture.mat(), out, cv::Size(mConfig.width, mConfig.height), 0, 0, cv::INTER_AREA);

  occlude(frame, out);
  if (mConfig.brightness > 0.0) {
    const double gain = 1.0 + mConfig.brightness * std::sin(2.0 * M_PI * frame / kBrightnessPeriod);
    out.convertTo(out, CV_8UC3, gain);
  }
  if (mConfig.noise > 0.0) {
    cv::RNG rng(mConfig.seed * 1000003u + static_cast<uint64_t>(frame) + 1u);
    cv::Mat noise(out.size(), CV_16SC3), sum;
    rng.fill(noise, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(mConfig.noise));
    out.convertTo(sum, CV_16SC3);
    sum += noise;
    sum.convertTo(out, CV_8UC3);  // saturates to 0 .. 255
  }
}

}  // namespace examples
