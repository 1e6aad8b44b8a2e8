#include "modalities/TemplateMapFixtures.h"
#include "support/FiniteDiff.h"
#include "support/TestTargets.h"
#include "zorvek/modalities/DataFusion.h"
#include "zorvek/modalities/ModalitiesException.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

using namespace zorvek;
using core::cvdata::Image;
using core::cvdata::T_MEAS_FEAT;
using core::cvdata::T_MEAS_FEATPtrVector;
using MapData = core::cvdata::TemplateMap;
using modalities::ModalitiesException;
using modalities::TemplateMap;
using test::TemplateMapProbe;
using test::TempPath;
using test::TexturedSquareScene;

namespace {

const std::vector<double> kPose = {0.01, -0.02, 0.8, 0.25, -0.2, 0.1};
const char* const kNotAllocated = "ERROR: Template map data have not been allocated for this target!";

struct FilePoint {
  double x, y, z;
  bool visible;
  std::vector<int> ref, online;
};

// A template-map file written by hand in the documented format.
void writeMapFile(const std::string& path, int levels, const std::vector<FilePoint>& points) {
  std::ofstream out(path);
  out.precision(17);
  out << "zorvek-template-map 1\nlevels " << levels << " dof 0 points " << points.size() << "\n";
  for (const FilePoint& p : points) {
    out << p.x << " " << p.y << " " << p.z << " " << (p.visible ? 1 : 0);
    for (int v : p.ref) out << " " << v;
    for (int v : p.online) out << " " << v;
    out << "\n";
  }
}

T_MEAS_FEATPtrVector records(size_t n) {
  T_MEAS_FEATPtrVector r;
  for (size_t i = 0; i < n; ++i) r.emplace_back(new T_MEAS_FEAT(1, 0, 0, nullptr));
  return r;
}

template <class F>
std::string thrownMessage(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

class TemplateMapTest : public ::testing::Test {
protected:
  TemplateMapTest() : tmap(&scene.warp, 0) {}

  // nRes levels; template maps of the targets read from the given files.
  void configure(int nRes, const std::vector<std::string>& files, bool jacobian = false) {
    tmap.setParameter<int>(TemplateMap::construct_NumResolutions, nRes);
    tmap.setParameter<bool>(TemplateMap::construct_ComputeJacobian, jacobian);
    tmap.setParameter<std::vector<std::string>>(TemplateMap::construct_TemplateFiles, files);
    tmap.setParameter<std::vector<int>>(TemplateMap::smoothingKernelSizes, {1, 5, 9});
    tmap.init();
  }

  TexturedSquareScene scene;
  TempPath file{"map"};
  TemplateMapProbe tmap;
};

// ---- construction, sampling, files ----

TEST_F(TemplateMapTest, ConstructionRefusesCamerasWithoutImages) {
  EXPECT_THROW(TemplateMap(&scene.warp, -1), ModalitiesException);
  EXPECT_THROW(TemplateMap(&scene.warp, 1), ModalitiesException);
  EXPECT_THROW(TemplateMap(nullptr, 0), ModalitiesException);
}

// Every operation that needs init() refuses before it, in one message form, and again after an
// init() that failed.
TEST_F(TemplateMapTest, OperationsNeedInit) {
  models::TargetPtrVector targets = scene.targets(1, kPose);
  T_MEAS_FEATPtrVector feat = records(1);
  core::cvdata::T_MEAS_OBJPtrVector obj{
      boost::shared_ptr<core::cvdata::T_MEAS_OBJ>(new core::cvdata::T_MEAS_OBJ(0, 0, nullptr))};
  const Image frame(cv::Mat(8, 8, CV_8UC3, cv::Scalar(0, 0, 0)));
  tmap.setParameter<bool>(TemplateMap::onlineTemplateUpdate, true);
  const std::vector<std::pair<std::string, std::function<void()>>> operations = {
      {"preProcess", [&] { tmap.preProcess(frame); }},
      {"matchFeatLevel", [&] { tmap.matchFeatLevel(targets, feat, 0); }},
      {"matchObjLevel", [&] { tmap.matchObjLevel(targets, obj, 0); }},
      {"LossDetect", [&] { tmap.LossDetect(targets); }},
      {"updateAllTemplate", [&] { tmap.updateAllTemplate(targets); }},
      {"updateModelFeatures", [&] { tmap.updateModelFeatures(targets); }},
      {"MutualInformationNoJac", [&] { tmap.MutualInformationNoJac(); }},
      {"SumSquaredDiffNoJac", [&] { tmap.SumSquaredDiffNoJac(); }},
      {"NormalizedCrossCorrNoJac", [&] { tmap.NormalizedCrossCorrNoJac(); }},
  };
  const auto expectRefused = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& op : operations)
      EXPECT_EQ(thrownMessage(op.second), "TemplateMap::" + op.first + "(): init() must run first");
  };
  expectRefused("before init()");
  configure(1, {file.path});
  tmap.setParameter<int>(TemplateMap::construct_NumHistoBins, 0);
  EXPECT_THROW(tmap.init(), ModalitiesException);
  expectRefused("after a failed init()");
}

TEST_F(TemplateMapTest, SamplesTheTextureOnAGridInsideTheFaces) {
  tmap.setParameter<bool>(TemplateMap::construct_BuildFromTexture, true);
  configure(2, {file.path});
  cv::Mat grey, smooth;
  cv::cvtColor(scene.texture, grey, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(grey, smooth, cv::Size(5, 5), 0, 0, cv::BORDER_REPLICATE);  // cvSmooth replicates borders
  const double h = TexturedSquareScene::kSide / 2, side = TexturedSquareScene::kSide, T = TexturedSquareScene::kTexture;

  const struct {
    int maxPoints;
    int step;
  } cases[] = {{1000, 3}, {-1, 1}, {4096, 1}};  // 4096 / 4 = 1024 > 1000, 4096 / 9 = 455 <= 1000
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxPoints);
    tmap.setParameter<int>(TemplateMap::construct_MaxTemplatePoints, c.maxPoints);
    tmap.init();
    models::TargetPtrVector targets = scene.targets(1, kPose);
    ASSERT_EQ(tmap.sampleModelFeatures(targets), 0);
    const boost::shared_ptr<MapData> map = tmap.getTemplateMap(targets[0]->getTargetId());
    ASSERT_TRUE(map);
    // Every point sits on a grid texel; its model point is where that texel lies on the square
    // (texture v = 0 is the bottom row, so row y is at model y = -h + side (1 - y / T)).
    std::set<std::pair<int, int>> texels;
    for (const MapData::TMAPFEATURE& f : map->getTmap()) {
      const int x = static_cast<int>(std::lround((f.x + h) / side * T));
      const int y = static_cast<int>(std::lround((1.0 - (f.y + h) / side) * T));
      ASSERT_TRUE(x >= 0 && x < T && y >= 0 && y < T) << x << " " << y;
      EXPECT_EQ(x % c.step, 0);
      EXPECT_EQ(y % c.step, 0);
      EXPECT_NEAR(f.x, -h + side * x / T, 1e-12);
      EXPECT_NEAR(f.y, -h + side * (1.0 - y / T), 1e-12);
      EXPECT_EQ(f.z, 0.0);
      EXPECT_TRUE(f.visible);
      EXPECT_EQ(f.refGreyValues[0], grey.at<uchar>(y, x));
      EXPECT_EQ(f.refGreyValues[1], smooth.at<uchar>(y, x));
      EXPECT_EQ(f.onlineGreyValues, f.refGreyValues);
      texels.insert({x, y});
    }
    // Both fan triangles of the quadrilateral are sampled: every grid texel is covered.
    const size_t perAxis = (TexturedSquareScene::kTexture + c.step - 1) / c.step;
    EXPECT_EQ(texels.size(), perAxis * perAxis);

    // The map was written to the target's file and reads back equal.
    std::string name = file.path;
    MapData back(2, 0, &name);
    ASSERT_EQ(back.size(), map->size());
    EXPECT_EQ(back.getTmap()[7].refGreyValues, map->getTmap()[7].refGreyValues);
  }
}

TEST_F(TemplateMapTest, SamplingRefusals) {
  tmap.setParameter<bool>(TemplateMap::construct_BuildFromTexture, true);
  configure(1, {file.path});
  models::TargetPtrVector targets = scene.targets(2, kPose);
  EXPECT_THROW(tmap.sampleModelFeatures(targets), ModalitiesException);  // one file for two targets

  targets.resize(1);
  targets[0]->resizeStateVec(2);
  EXPECT_EQ(thrownMessage([&] { tmap.sampleModelFeatures(targets); }),
            "ERROR: Template matching supports only targets with single-state distribution!");

  test::TestTargets untextured(1);
  EXPECT_THROW(tmap.buildTemplateMap(untextured.list), ModalitiesException);

  // Reading a map that is not there: the core map's message, naming the file.
  TemplateMap reader(&scene.warp, 0);
  reader.setParameter<int>(TemplateMap::construct_NumResolutions, 1);
  reader.setParameter<std::vector<std::string>>(TemplateMap::construct_TemplateFiles, {"/nonexistent/map.txt"});
  reader.init();
  EXPECT_NE(thrownMessage([&] { reader.sampleModelFeatures(untextured.list); }).find("/nonexistent/map.txt"),
            std::string::npos);
}

// ---- level images ----

TEST_F(TemplateMapTest, PreProcessMakesGreyAndSmoothedLevels) {
  configure(3, {});
  const cv::Mat frame = scene.render(kPose);
  ASSERT_EQ(tmap.preProcess(Image(frame)), 0);
  cv::Mat grey;
  cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
  std::vector<boost::shared_ptr<Image>> levels = TemplateMap::getLevelImages(0);
  ASSERT_EQ(levels.size(), 3u);
  const int kernels[3] = {0, 5, 9};
  for (int l = 0; l < 3; ++l) {
    cv::Mat expected = grey.clone();
    if (l > 0) cv::GaussianBlur(grey, expected, cv::Size(kernels[l], kernels[l]), 0, 0, cv::BORDER_REPLICATE);
    EXPECT_EQ(cv::norm(levels[l]->mat(), expected, cv::NORM_INF), 0.0) << l;
  }

  // A copy's init() keeps the camera's preprocessed frame.
  std::unique_ptr<modalities::Modality> copy(tmap.clone());
  EXPECT_EQ(cv::norm(TemplateMap::getLevelImages(0)[0]->mat(), grey, cv::NORM_INF), 0.0);

  // Refusals: a frame of another size or format, no levels, an even kernel.
  EXPECT_THROW(tmap.preProcess(Image(cv::Mat(100, 100, CV_8UC3))), ModalitiesException);
  EXPECT_THROW(tmap.preProcess(Image(grey)), ModalitiesException);
  tmap.setParameter<std::vector<int>>(TemplateMap::smoothingKernelSizes, {1, 4, 9});
  EXPECT_THROW(tmap.preProcess(Image(frame)), ModalitiesException);
  configure(0, {});
  EXPECT_THROW(tmap.preProcess(Image(frame)), ModalitiesException);
}

// ---- similarity measures ----

class TemplateMapMeasureTest : public TemplateMapTest {
protected:
  void SetUp() override { configure(1, {}); }

  // Fills the internal record with n measurements (I, Tr, To).
  void fill(const std::vector<std::array<double, 3>>& values) {
    T_MEAS_FEAT& m = tmap.internal();
    m.resizeE(1, 2, nullptr);
    m.resizeR(1, 1);
    m.resizeH(values.size(), 2);
    m.resizeZ(values.size(), 2, nullptr);
    for (size_t i = 0; i < values.size(); ++i) {
      m.Z[2 * i] = values[i][0];
      m.H[2 * i] = values[i][1];
      m.H[2 * i + 1] = values[i][2];
    }
    m.setNMeas(values.size());
  }

  double E(size_t k) { return tmap.internal().E[k]; }

  // Bias-corrected entropies and -ln 2 (H_a + H_b - H_ab), counted with maps.
  static double bruteMI(const std::vector<int>& a, const std::vector<int>& b, int B) {
    std::map<int, int> ha, hb;
    std::map<std::pair<int, int>, int> hab;
    for (size_t i = 0; i < a.size(); ++i) {
      ++ha[a[i]];
      ++hb[b[i]];
      ++hab[{a[i], b[i]}];
    }
    const double N = static_cast<double>(a.size());
    auto H = [N](double sum, double K) { return std::log(N) - sum / N + (K - 1) / (2 * N); };
    double sa = 0, sb = 0, sab = 0;
    for (auto& kv : ha) sa += kv.second * std::log(double(kv.second));
    for (auto& kv : hb) sb += kv.second * std::log(double(kv.second));
    for (auto& kv : hab) sab += kv.second * std::log(double(kv.second));
    return -std::log(2.0) * (H(sa, B) + H(sb, B) - H(sab, double(B) * B));
  }
};

TEST_F(TemplateMapMeasureTest, MeasuresMatchBruteForce) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> grey(0, 255);
  std::vector<std::array<double, 3>> v(300);
  std::vector<int> bi, br, bo;
  double ssdR = 0, ssdO = 0, ri = 0, oi = 0, rr = 0, oo = 0, ii = 0;
  for (auto& x : v) {
    const int I = grey(rng);
    // Reference correlated with the image, online template independent of it.
    x = {double(I), double(std::min(255, std::max(0, I + grey(rng) / 8 - 16))), double(grey(rng))};
    bi.push_back(int(x[0]) * 32 / 256);
    br.push_back(int(x[1]) * 32 / 256);
    bo.push_back(int(x[2]) * 32 / 256);
    ssdR += (x[0] - x[1]) * (x[0] - x[1]);
    ssdO += (x[0] - x[2]) * (x[0] - x[2]);
    ri += x[0] * x[1];
    oi += x[0] * x[2];
    rr += x[1] * x[1];
    oo += x[2] * x[2];
    ii += x[0] * x[0];
  }
  fill(v);
  tmap.SumSquaredDiffNoJac();
  EXPECT_DOUBLE_EQ(E(0), ssdR);
  EXPECT_DOUBLE_EQ(E(1), ssdO);
  tmap.NormalizedCrossCorrNoJac();
  EXPECT_NEAR(E(0), -ri / std::sqrt(rr * ii), 1e-12);
  EXPECT_NEAR(E(1), -oi / std::sqrt(oo * ii), 1e-12);
  tmap.MutualInformationNoJac();
  EXPECT_NEAR(E(0), bruteMI(bi, br, 32), 1e-9);
  EXPECT_NEAR(E(1), bruteMI(bi, bo, 32), 1e-9);
  EXPECT_LT(E(0), E(1));  // the correlated template shares more information

  // SimilarityFunctionNoJac dispatches on simFunction; an unknown value leaves E alone.
  tmap.setParameter<TemplateMap::SimFuncType>(TemplateMap::simFunction, TemplateMap::SUM_SQUARED_DIFF);
  tmap.SimilarityFunctionNoJac();
  EXPECT_DOUBLE_EQ(E(0), ssdR);
  tmap.setParameter<TemplateMap::SimFuncType>(TemplateMap::simFunction, static_cast<TemplateMap::SimFuncType>(5));
  tmap.SimilarityFunctionNoJac();
  EXPECT_DOUBLE_EQ(E(0), ssdR);
}

TEST_F(TemplateMapMeasureTest, MeasureEdgeCases) {
  // Every point in one image bin and one template bin: only the correction terms remain.
  const size_t N = 50;
  fill(std::vector<std::array<double, 3>>(N, {100.0, 100.0, 0.0}));
  tmap.MutualInformationNoJac();
  EXPECT_NEAR(E(0), -0.69314718055995 * (31.0 / (2 * N) + 31.0 / (2 * N) - 1023.0 / (2 * N)), 1e-12);
  tmap.SumSquaredDiffNoJac();
  EXPECT_EQ(E(0), 0.0);  // image equal to the reference
  tmap.NormalizedCrossCorrNoJac();
  EXPECT_NEAR(E(0), -1.0, 1e-12);
  EXPECT_EQ(E(1), 0.0);  // all online values 0: correlation 0

  fill({});
  tmap.MutualInformationNoJac();  // no point inside the image
  EXPECT_EQ(E(0), 0.0);
  EXPECT_EQ(E(1), 0.0);

  // Bins of B = 32 and B = 10.
  EXPECT_EQ(tmap.binTable()[255], 31);
  EXPECT_EQ(tmap.binTable()[7], 0);
  EXPECT_EQ(tmap.binTable()[8], 1);
  tmap.setParameter<int>(TemplateMap::construct_NumHistoBins, 10);
  tmap.init();
  EXPECT_EQ(tmap.binTable()[255], 9);
  EXPECT_EQ(tmap.binTable()[26], 1);  // 260 / 256

  // A record that does not hold what it announces is refused, not read past its end.
  tmap.internal().setNMeas(10);
  EXPECT_THROW(tmap.MutualInformationNoJac(), ModalitiesException);
}

// ---- feature-level matching ----

TEST_F(TemplateMapTest, CoarseToFineLevelChoice) {
  // Reference grey value 10 (l + 1) on level l reveals the level each call used.
  writeMapFile(file.path, 3, {{0.0, 0.0, 0.0, true, {10, 20, 30}, {1, 2, 3}}});
  configure(3, {file.path});
  models::TargetPtrVector targets = scene.targets(1, kPose);
  tmap.sampleModelFeatures(targets);
  tmap.preProcess(Image(scene.render(kPose)));
  auto levelOfNextCall = [&] {
    tmap.matchInternal(targets[0]);
    return static_cast<int>(tmap.internal().H[0] / 10) - 1;
  };

  tmap.setParameter<int>(TemplateMap::coarseToFineIters, 5);
  std::vector<int> used;
  for (int k = 0; k < 6; ++k) used.push_back(levelOfNextCall());
  EXPECT_EQ(used, (std::vector<int>{2, 1, 1, 0, 0, 0}));
  EXPECT_EQ(tmap.getIter(), 6u);
  tmap.resetIteration();
  EXPECT_EQ(levelOfNextCall(), 2);

  tmap.setParameter<int>(TemplateMap::coarseToFineIters, -1);
  tmap.setCurrentLevel(1);
  EXPECT_EQ(levelOfNextCall(), 1);
  EXPECT_EQ(tmap.internal().H[1], 2.0);  // online value of that level
  EXPECT_EQ(tmap.internal().R[0], 1.0);  // 1 / featMeasNoise
}

class TemplateMapJacobianTest : public TemplateMapTest {
protected:
  static constexpr double kGx = 2.0, kGy = -1.0;  // intensity gradient of the ramp frame
  static constexpr double kU0 = 165.0, kV0 = 110.0;

  // Grey ramp 128 + 2 (x - u0) - (y - v0), exact integers, clamped to 0 .. 255.
  static cv::Mat rampFrame() {
    cv::Mat frame(TexturedSquareScene::kHeight, TexturedSquareScene::kWidth, CV_8UC3);
    for (int y = 0; y < frame.rows; ++y)
      for (int x = 0; x < frame.cols; ++x) {
        const int v = std::min(255, std::max(0, static_cast<int>(128 + kGx * (x - kU0) + kGy * (y - kV0))));
        frame.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v, v);
      }
    return frame;
  }

  void SetUp() override {
    // Points on the square within about 30 pixels of the ramp's centre; point 3 is hidden.
    std::vector<FilePoint> points;
    const double xy[][2] = {{0, 0}, {0.04, 0.01}, {-0.03, 0.035}, {0.02, 0.02}, {0.045, -0.04}, {-0.04, -0.02}};
    for (int i = 0; i < 6; ++i) points.push_back({xy[i][0], xy[i][1], 0.0, i != 3, {100}, {60}});
    writeMapFile(file.path, 1, points);
    tmap.setParameter<double>(TemplateMap::featMeasNoise, 0.5);
    configure(1, {file.path}, true);
    targets = scene.targets(1, kPose);
    tmap.sampleModelFeatures(targets);
    tmap.getTemplateMap(targets[0]->getTargetId())->getTmap()[3].visible = false;
    tmap.preProcess(Image(rampFrame()));
  }

  // Image positions of the visible points under the pose with increment inc, by OpenCV.
  std::vector<cv::Point2d> project(const std::vector<double>& inc) {
    std::unique_ptr<core::cvdata::Pose> p(targets[0]->activeState(0)->pose()->clone());
    p->setIncrement(math::Vector(inc));
    math::Vector d(6);
    p->getData(d);
    std::vector<cv::Point3d> obj;
    for (const auto& f : tmap.getTemplateMap(targets[0]->getTargetId())->getTmap())
      if (f.visible) obj.emplace_back(f.x, f.y, f.z);
    std::vector<cv::Point2d> img;
    cv::projectPoints(obj, cv::Vec3d(d[3], d[4], d[5]), cv::Vec3d(d[0], d[1], d[2]), scene.sensor.k_3x3().mat(),
                      cv::noArray(), img);
    return img;
  }

  models::TargetPtrVector targets;
};

TEST_F(TemplateMapJacobianTest, ResidualsAndJacobianAgainstFiniteDifferences) {
  for (bool rotate : {true, false}) {
    SCOPED_TRACE(rotate);
    tmap.setParameter<bool>(TemplateMap::rotateSubsampleOffset, rotate);
    T_MEAS_FEATPtrVector meas = records(1);
    ASSERT_EQ(tmap.matchFeatLevel(targets, meas, 0), 0);
    const T_MEAS_FEAT& m = *meas[0];
    // Step 1: every visible point is used, whether the offset rotates or not.
    ASSERT_EQ(m.getNMeas(), 5u);
    ASSERT_EQ(m.getFeatElementDim(), 2u);
    ASSERT_EQ(m.getJacSize(), 6u);

    const std::vector<cv::Point2d> uv = project(std::vector<double>(6, 0.0));
    test::Jacobian analytic(5, std::vector<double>(6));
    for (size_t k = 0; k < 5; ++k) {
      const double I = 128 + kGx * (cvRound(uv[k].x) - kU0) + kGy * (cvRound(uv[k].y) - kV0);
      EXPECT_EQ(m.E[2 * k], I - 100) << k;
      EXPECT_EQ(m.E[2 * k + 1], I - 60) << k;
      EXPECT_EQ(m.R[2 * k], 2.0);  // 1 / featMeasNoise, one per value
      EXPECT_EQ(m.R[2 * k + 1], 2.0);
      for (size_t d = 0; d < 6; ++d) {
        EXPECT_EQ(m.Jac[d][2 * k], m.Jac[d][2 * k + 1]);
        analytic[k][d] = m.Jac[d][2 * k];
      }
    }
    // Jacobian rows are the derivative of the prediction: minus the derivative of the residual
    // I(u, v) - T, here -(gx du + gy dv) on the ramp.
    auto minusResidual = [&](const std::vector<double>& inc) {
      std::vector<double> out;
      for (const cv::Point2d& p : project(inc)) out.push_back(-(kGx * p.x + kGy * p.y));
      return out;
    };
    EXPECT_TRUE(test::checkJacobian(minusResidual, std::vector<double>(6, 0.0), analytic, 1e-5, 1e-3));
  }
  EXPECT_EQ(tmap.getIter(), 2u);
}

// Debug mode draws, prints and shows a window (skipped without a display) and measures the same.
// A record sized for another feature dimension is re-sized, whatever room its lists have, so
// that what it announces is what was written: two values per point, one precision each.
TEST_F(TemplateMapJacobianTest, RecordOfAnotherFeatureDimensionIsResized) {
  T_MEAS_FEATPtrVector meas{boost::shared_ptr<T_MEAS_FEAT>(new T_MEAS_FEAT(100, 3, 6, nullptr))};
  ASSERT_EQ(tmap.matchFeatLevel(targets, meas, 0), 0);
  const T_MEAS_FEAT& m = *meas[0];
  EXPECT_EQ(m.getFeatElementDim(), 2u);
  ASSERT_EQ(m.getNMeas(), 5u);
  for (size_t k = 0; k < 2 * m.getNMeas(); ++k) EXPECT_EQ(m.R[k], 2.0) << k;
}

TEST_F(TemplateMapJacobianTest, DebugModeMeasuresTheSame) {
  TemplateMap debug(&scene.warp, 0);
  debug.setParameter<int>(TemplateMap::construct_NumResolutions, 1);
  debug.setParameter<bool>(TemplateMap::construct_ComputeJacobian, true);
  debug.setParameter<bool>(TemplateMap::construct_DebugMode, true);
  debug.setParameter<double>(TemplateMap::featMeasNoise, 0.5);
  debug.setParameter<std::vector<std::string>>(TemplateMap::construct_TemplateFiles, {file.path});
  debug.init();
  debug.sampleModelFeatures(targets);
  debug.getTemplateMap(targets[0]->getTargetId())->getTmap()[3].visible = false;
  T_MEAS_FEATPtrVector a = records(1), b = records(1);
  tmap.matchFeatLevel(targets, a, 0);
  debug.matchFeatLevel(targets, b, 0);
  EXPECT_EQ(a[0]->getNMeas(), b[0]->getNMeas());
  EXPECT_EQ(a[0]->E, b[0]->E);
  EXPECT_EQ(a[0]->Jac, b[0]->Jac);
}

TEST_F(TemplateMapJacobianTest, FusionParentGetsPrecisionBlocks) {
  modalities::DataFusion fusion(&scene.warp, 0);
  fusion.init();
  fusion.addChild(&tmap, core::cvdata::FEATURE_LEVEL);
  T_MEAS_FEATPtrVector meas = records(1);
  tmap.matchFeatLevel(targets, meas, 0);
  const T_MEAS_FEAT& m = *meas[0];
  for (size_t k = 0; k < m.getNMeas(); ++k) {
    EXPECT_EQ(m.R[4 * k], 2.0);
    EXPECT_EQ(m.R[4 * k + 1], 0.0);
    EXPECT_EQ(m.R[4 * k + 2], 0.0);
    EXPECT_EQ(m.R[4 * k + 3], 2.0);
  }
}

TEST_F(TemplateMapTest, FeatureLevelRefusals) {
  writeMapFile(file.path, 1, {{0.0, 0.0, 0.0, true, {10}, {1}}});
  configure(1, {file.path});
  models::TargetPtrVector targets = scene.targets(2, kPose);
  T_MEAS_FEATPtrVector one = records(1), two = records(2);
  EXPECT_EQ(thrownMessage([&] { tmap.matchFeatLevel(targets, one, 0); }),
            "ERROR: target and output measurement vectors have a different size!");
  // Before sampling: no slot; after sampling another target: an empty slot.
  EXPECT_EQ(thrownMessage([&] { tmap.matchInternal(targets[0]); }), kNotAllocated);
  tmap.sampleModelFeatures({targets[0]});
  EXPECT_EQ(thrownMessage([&] { tmap.matchInternal(targets[1]); }), kNotAllocated);
  EXPECT_EQ(thrownMessage([&] { tmap.warpTemplate({targets[1]}); }), kNotAllocated);
  EXPECT_EQ(thrownMessage([&] { tmap.resetOnlineTemplate({targets[1]}); }), kNotAllocated);
  // Similarity mode writes its measure into the internal record only: other records are refused.
  T_MEAS_FEATPtrVector mine = records(1);
  EXPECT_THROW(tmap.matchFeatLevel({targets[0]}, mine, 0), ModalitiesException);
}

// ---- loss detection ----

TEST_F(TemplateMapTest, LossDetectThresholdAndRestoredSettings) {
  tmap.setParameter<bool>(TemplateMap::construct_BuildFromTexture, true);
  tmap.setParameter<int>(TemplateMap::construct_MaxTemplatePoints, 1000);
  configure(2, {file.path});
  models::TargetPtrVector targets = scene.targets(1, kPose);
  tmap.sampleModelFeatures(targets);
  tmap.preProcess(Image(scene.render(kPose)));

  tmap.setParameter<TemplateMap::SimFuncType>(TemplateMap::simFunction, TemplateMap::SUM_SQUARED_DIFF);
  tmap.setParameter<double>(TemplateMap::offlineTemplateWeight, 0.3);
  tmap.setParameter<bool>(TemplateMap::onlineTemplateUpdate, true);
  tmap.setCurrentLevel(1);
  tmap.setSubsampling(3, 2);
  auto settingsKept = [&] {
    EXPECT_EQ(tmap.getParameter<TemplateMap::SimFuncType>(TemplateMap::simFunction), TemplateMap::SUM_SQUARED_DIFF);
    EXPECT_EQ(tmap.getParameter<double>(TemplateMap::offlineTemplateWeight), 0.3);
    EXPECT_TRUE(tmap.getParameter<bool>(TemplateMap::onlineTemplateUpdate));
    EXPECT_EQ(tmap.getCurrentLevel(), 1u);
    EXPECT_EQ(tmap.getSubsampleStep(), 3u);
    EXPECT_EQ(tmap.getSubsampleOffset(), 2u);
  };

  EXPECT_EQ(tmap.LossDetect(targets), 0);  // the square is where its template says
  settingsKept();
  const double c = -tmap.getSimplexMeas()->E[0];
  EXPECT_GT(c, 0.99);
  EXPECT_EQ(tmap.getSimplexMeas()->getNMeas(), tmap.getTemplateMap(targets[0]->getTargetId())->size());
  tmap.setParameter<double>(TemplateMap::lossThreshold, c);
  EXPECT_EQ(tmap.LossDetect(targets), -1);  // at the threshold: lost
  tmap.setParameter<double>(TemplateMap::lossThreshold, c - 1e-9);
  EXPECT_EQ(tmap.LossDetect(targets), 0);

  // A square moved away from its template is lost.
  tmap.preProcess(Image(cv::Mat(TexturedSquareScene::kHeight, TexturedSquareScene::kWidth, CV_8UC3,
                                cv::Scalar(0, 0, 0))));
  tmap.setParameter<double>(TemplateMap::lossThreshold, 0.88);
  EXPECT_EQ(tmap.LossDetect(targets), -1);

  // Two targets: the size-mismatch message, with the settings put back.
  models::TargetPtrVector two = {targets[0], targets[0]};
  EXPECT_EQ(thrownMessage([&] { tmap.LossDetect(two); }),
            "ERROR: target and output measurement vectors have a different size!");
  settingsKept();

  TemplateMap jac(&scene.warp, 0);
  jac.setParameter<bool>(TemplateMap::construct_ComputeJacobian, true);
  jac.init();
  EXPECT_THROW(jac.LossDetect(targets), ModalitiesException);
}

// ---- online template ----

class TemplateMapOnlineTest : public TemplateMapTest {
protected:
  void SetUp() override {
    // Image-plane targets: a point (x, y, 0) projects to (x + cx, y + cy).
    const double cx = 160, cy = 120, W = TexturedSquareScene::kWidth;
    writeMapFile(file.path, 2,
                 {{10.25 - cx, 20.5 - cy, 0, true, {5, 6}, {7, 8}},
                  {(W - 1) - cx, 20 - cy, 0, true, {5, 6}, {7, 8}},
                  {-0.5 - cx, 20 - cy, 0, true, {5, 6}, {7, 8}},
                  {30 - cx, 40 - cy, 0, false, {5, 6}, {7, 8}}});
    configure(2, {file.path});
    tmap.sampleModelFeatures(planar.list);
    points = &tmap.getTemplateMap(planar.list[0]->getTargetId())->getTmap();
    points->back().visible = false;
    scene.warp.warpUpdate(*planar.list[0]->state(0), -1);
  }

  test::TestTargets planar{1};
  std::vector<MapData::TMAPFEATURE>* points = nullptr;
};

TEST_F(TemplateMapOnlineTest, BilinearOnlineValues) {
  std::vector<boost::shared_ptr<Image>> levels;
  for (int l = 0; l < 2; ++l) {
    cv::Mat im(TexturedSquareScene::kHeight, TexturedSquareScene::kWidth, CV_8UC1, cv::Scalar(0));
    im.at<uchar>(20, 10) = 100 + l;
    im.at<uchar>(20, 11) = 200;
    im.at<uchar>(21, 10) = 40;
    im.at<uchar>(21, 11) = 80;
    levels.emplace_back(new Image(im));
  }
  tmap.updateOnlineTemplate(planar.list, levels);
  // Weights 0.375, 0.125, 0.375, 0.125 at (10.25, 20.5); the integer part is stored.
  EXPECT_EQ((*points)[0].onlineGreyValues[0], 87);  // 87.5
  EXPECT_EQ((*points)[0].onlineGreyValues[1], 87);  // 87.875
  EXPECT_EQ((*points)[0].u, 10.25);
  // At u = width - 1 and at u = -0.5 (no right or left neighbour), and hidden: kept.
  for (size_t j = 1; j < 4; ++j) EXPECT_EQ((*points)[j].onlineGreyValues, (std::vector<unsigned char>{7, 8})) << j;
  EXPECT_EQ((*points)[0].refGreyValues, (std::vector<unsigned char>{5, 6}));

  levels.pop_back();
  EXPECT_EQ(thrownMessage([&] { tmap.updateOnlineTemplate(planar.list, levels); }),
            "ERROR: the number of resolutions differ from the internal class parameter!");
}

TEST_F(TemplateMapOnlineTest, UpdatesFromTheCameraLevels) {
  cv::Mat frame(TexturedSquareScene::kHeight, TexturedSquareScene::kWidth, CV_8UC3, cv::Scalar(90, 90, 90));
  tmap.preProcess(Image(frame));
  const std::vector<unsigned char> fresh = {90, 90};

  tmap.updateModelFeatures(planar.list);  // onlineTemplateUpdate is off
  EXPECT_EQ((*points)[0].onlineGreyValues, (std::vector<unsigned char>{7, 8}));
  tmap.setParameter<bool>(TemplateMap::onlineTemplateUpdate, true);
  tmap.updateModelFeatures(planar.list);
  EXPECT_EQ((*points)[0].onlineGreyValues, fresh);

  (*points)[0].onlineGreyValues = {7, 8};
  tmap.updateAllTemplate(planar.list);
  tmap.resetOnlineTemplate(planar.list);
  EXPECT_EQ((*points)[0].refGreyValues, fresh);
  EXPECT_EQ((*points)[0].onlineGreyValues, fresh);
  // Points the update did not reach carry their online values into the reference.
  EXPECT_EQ((*points)[3].refGreyValues, (std::vector<unsigned char>{7, 8}));
}

// A copy owns clones of the template maps and runs init().
TEST_F(TemplateMapOnlineTest, CopyClonesTheTemplateMaps) {
  std::unique_ptr<modalities::Modality> copy(tmap.clone());
  TemplateMap& c = dynamic_cast<TemplateMap&>(*copy);
  const boost::shared_ptr<MapData> mine = tmap.getTemplateMap(planar.list[0]->getTargetId());
  const boost::shared_ptr<MapData> theirs = c.getTemplateMap(planar.list[0]->getTargetId());
  ASSERT_TRUE(theirs);
  EXPECT_NE(mine.get(), theirs.get());
  EXPECT_EQ(theirs->size(), mine->size());
  (*points)[0].refGreyValues[0] = 99;
  EXPECT_EQ(theirs->getTmap()[0].refGreyValues[0], 5);
  EXPECT_EQ(c.getParameter<int>(TemplateMap::construct_NumResolutions), 2);
}

}  // namespace
