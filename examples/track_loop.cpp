// The shortest whole 3-D application: one rigid object tracked with two cues (contour edges and
// keypoints) under the object-level fusion node feeding the extended Kalman filter. The frames
// and their true poses come from the example's scene (examples/BoxScene.h: a textured box of
// 20 x 15 x 10 cm about 0.6 m from a 640 x 480 camera); an application takes its frames from its
// camera instead. Prints the error of the estimate against the truth per frame and at the end.
// Usage: track_loop [FRAMES]   (default 200)

#include "BoxScene.h"

#include "zorvek/core/State.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/core/util/DebugDisplay.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/math/SquareMatrix.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/ContourPointsGPU.h"
#include "zorvek/modalities/DataFusion.h"
#include "zorvek/modalities/HarrisKeypoints.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modelprojection/GLScene.h"
#include "zorvek/modelprojection/WarpBack.h"
#include "zorvek/models/ConstantVelocityModel.h"
#include "zorvek/models/ObjModel.h"
#include "zorvek/models/Target.h"
#include "zorvek/tracker/Kalman.h"

#include <boost/make_shared.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace zorvek;

// Translation error (mm) and rotation error (degrees) of pose data (tx, ty, tz, rx, ry, rz:
// metres and rotation vector) against the truth.
static void poseErrors(const math::Vector& a, const math::Vector& b, double& mm, double& deg) {
  mm = 1000.0 * cv::norm(cv::Vec3d(a[0] - b[0], a[1] - b[1], a[2] - b[2]));
  cv::Matx33d ra, rb;
  cv::Rodrigues(cv::Vec3d(a[3], a[4], a[5]), ra);
  cv::Rodrigues(cv::Vec3d(b[3], b[4], b[5]), rb);
  deg = std::acos(std::clamp(0.5 * (cv::trace(ra * rb.t()) - 1.0), -1.0, 1.0)) * 180.0 / M_PI;
}

int main(int argc, char** argv) {
  char* end = nullptr;
  const long frames = argc == 2 ? std::strtol(argv[1], &end, 10) : 200;
  if (argc > 2 || (argc == 2 && *end != '\0') || frames < 2 || frames > 100000) {
    std::fprintf(stderr, "usage: track_loop [FRAMES]   (FRAMES: 2 .. 100000, default 200)\n");
    return 2;
  }
  if (!core::util::DebugDisplay::available()) {  // OpenGL needs an X display
    std::fprintf(stderr, "track_loop: no X display can be opened (run it under an X server or xvfb-run)\n");
    return 1;
  }
  try {
    // 0. No debug window of the libraries may open and wait inside the tracking loop.
    core::util::DebugDisplay::setEnabled(false);
    examples::BoxScene box{examples::BoxScene::Config()};

    // 1. The dynamic model, constant velocity over the 6 pose parameters, with its noise per
    //    frame (metres, radians): left at zero, the Kalman filter trusts its prediction and coasts
    //    away from the object.
    math::SquareMatrix poseNoise(6), velocityNoise(6);
    for (unsigned j = 0; j < 6; ++j) {
      poseNoise(j, j) = std::pow(j < 3 ? 0.001 : 0.005, 2);
      velocityNoise(j, j) = std::pow(j < 3 ? 0.0005 : 0.003, 2);
    }
    auto dynamics = boost::make_shared<models::ConstantVelocityModel>(6);
    dynamics->setCovariance(poseNoise);
    dynamics->setVelocityCovariance(velocityNoise);

    // 2. Camera, object model (shape in metres, centred on its origin) and scene. GLScene::init()
    //    creates the OpenGL context; it runs before any other object that uses OpenGL is built or
    //    initialised. WarpBack is the projection (a Warp) with back-projection onto the models.
    input::ImageSensor camera(640, 480, 600.0, 600.0, 320.0, 240.0);
    std::vector<input::ImageSensor*> sensors = {&camera};
    models::ObjModel model(box.shape(), dynamics, core::cvdata::Pose3DRigid());
    std::vector<models::ObjModel*> models = {&model};
    modelprojection::GLScene scene(models);
    modelprojection::WarpBack warp(sensors, scene);
    // The context's window stays unmapped: the GPU steps draw into framebuffer objects.
    scene.setParameter<bool>(modelprojection::GLScene::construct_ContextFlag, false);
    scene.init();
    box.setUp(scene, &model);

    // 3. Cues: a Warp, a camera index and what the class needs; then parameters, then init().
    //    The edge search has no default search length (one per model link, pixels), and its
    //    default request asks for Jacobians, which its visibility check computes only when told.
    modalities::ContourPointsGPU edges(models, &warp, &scene, 0, nullptr);
    edges.setParameter<bool>(modalities::ContourPointsGPU::computeJacobians, true);
    edges.setParameter<std::vector<unsigned>>(modalities::ContourPointsGPU::searchLength, {12u});
    edges.setParameter<bool>(modalities::ContourPointsGPU::construct_SilhouetteOnly, true);
    edges.init();
    modalities::HarrisKeypoints keypoints(&warp, 0, nullptr);
    keypoints.setParameter<bool>(modalities::HarrisKeypoints::useJacobians, true);
    keypoints.init();

    // 4. The fusion node turns its feature-level children into one pose measurement per target;
    //    the likelihood takes its children with their level and weight.
    modalities::DataFusion fusion(&warp, 0);
    fusion.setParameter<modalities::DataFusion::T_FUSION_ALGO>(modalities::DataFusion::fusionAlgorithm,
                                                                modalities::DataFusion::OBJECT_UPGRADE);
    fusion.init();
    fusion.addChild(&edges, core::cvdata::FEATURE_LEVEL);
    fusion.addChild(&keypoints, core::cvdata::FEATURE_LEVEL);
    modalities::Likelihood likelihood;
    likelihood.addChild(&fusion, core::cvdata::OBJECT_LEVEL, 1.0);
    likelihood.init();

    // 5. The tracker clones the likelihood; init() takes the targets with their initial states
    //    (pose data tx, ty, tz in metres and a rotation vector, then the velocity, here at rest)
    //    and 12 x 12 covariances (pose, then velocity).
    tracker::Kalman tracker(&likelihood, &warp);
    models::TargetPtrVector targets;
    model.addNewTargets(1, targets);
    std::vector<boost::shared_ptr<core::State>> states = {
        boost::shared_ptr<core::State>(model.prototypeState().clone())};
    states[0]->setPoseData(box.truth(0));
    std::vector<boost::shared_ptr<math::SquareMatrix>> covariances = {boost::make_shared<math::SquareMatrix>(12)};
    for (unsigned j = 0; j < 12; ++j) (*covariances[0])(j, j) = std::pow(j % 6 < 3 ? 0.002 : 0.01, 2);
    tracker.init(targets, &states, &covariances, nullptr);

    // 6. Per frame: the image (a BGR cv::Mat) to every cue, then the filter. The first frame is
    //    at the initial pose: the cues take their first features from it.
    double sumMm = 0.0, sumDeg = 0.0, maxMm = 0.0, maxDeg = 0.0;
    cv::Mat bgr;
    for (int frame = 0; frame < int(frames); ++frame) {
      box.render(frame, bgr);
      const core::cvdata::Image image(bgr);
      edges.preProcess(image);
      keypoints.preProcess(image);
      tracker.sampleModelFeatures(targets);
      if (frame > 0) {
        tracker.predict(targets);
        tracker.correct(targets);
      }
      tracker.updateModelFeatures(targets);

      // The estimate: pose data of the target's output state.
      math::Vector estimate;
      targets[0]->outputState()->getPoseData(estimate);
      double mm, deg;
      poseErrors(estimate, box.truth(frame), mm, deg);
      sumMm += mm, sumDeg += deg, maxMm = std::max(maxMm, mm), maxDeg = std::max(maxDeg, deg);
      std::printf("frame %4d  position %8.4f %8.4f %8.4f m  error %6.3f mm %6.3f deg\n", frame, estimate[0],
                  estimate[1], estimate[2], mm, deg);
    }
    std::printf("RESULT frames=%ld mean_translation_mm=%.4f max_translation_mm=%.4f mean_rotation_deg=%.4f "
                "max_rotation_deg=%.4f\n",
                frames, sumMm / frames, maxMm, sumDeg / frames, maxDeg);
    box.tearDown();  // the scene's renderer goes while the OpenGL context is there
    return 0;
  } catch (const std::exception& e) {  // core::Exception, every library's error, is one
    std::fprintf(stderr, "track_loop: %s\n", e.what());
    return 1;
  }
}
