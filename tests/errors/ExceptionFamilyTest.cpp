// One catch clause for every library: each error above the math component is a core::Exception,
// thrown as the class of the library that raised it.
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/ShapeException.h"
#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/pose/Pose3DRigid.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/core/util/Random.h"
#include "zorvek/cvprocess/CV.h"
#include "zorvek/detector/DetectorException.h"
#include "zorvek/detector/ParticleDetector.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/input/InputException.h"
#include "zorvek/math/Vector.h"
#include "zorvek/modalities/Likelihood.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/ModelProjectionException.h"
#include "zorvek/modelprojection/PoseEstimation.h"
#include "zorvek/models/ModelsException.h"
#include "zorvek/models/Target.h"
#include "zorvek/output/Output.h"
#include "zorvek/tracker/Kalman.h"
#include "zorvek/tracker/TrackerException.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

namespace zorvek {
namespace {

// The thrown object is of exactly the library's class.
template <class T>
bool isA(const core::Exception& e) {
  // typeid compares the run-time class and accepts no subclass, which a catch clause or
  // dynamic_cast would. A ShapeException therefore fails isA<core::Exception>, and a library that
  // falls back to the base class fails its own row.
  return typeid(e) == typeid(T);
}

// One misuse of one library and what it must throw. The library name only labels failures; the
// class check is a function, so that rows with different exception types fit in one table.
struct Case {
  const char* library;
  std::function<void()> call;
  // The message, or for messages that name run-time values a part that every form of it holds.
  std::string message;
  std::function<bool(const core::Exception&)> libraryClass;
};

TEST(ExceptionFamilyTest, EveryLibraryThrowsACoreException) {
  test::TempDir dir;
  // Nothing writes this file, so reading it has to fail, and the message has to contain this path.
  const std::string missingCalibration = dir.path() + "/missing.yml";
  core::cvdata::Image empty;
  std::vector<models::ObjModel*> noModels;

  // Lambdas with [&] use the locals above, which must therefore be declared before the table and
  // outlive it. The sensor row needs its braces: ImageSensor(missingCalibration); would declare a
  // variable of that name instead of building a sensor from the path.
  const std::vector<Case> cases = {
      {"core", [] { core::cvdata::Pose3DRigid().setData(math::Vector(4)); }, "Pose::setData(): 4 values",
       isA<core::Exception>},
      {"core", [] { core::cvdata::Image(0, 4, 0, 8); }, "Image::create(): bad size 0 x 4", isA<core::Exception>},
      {"core", [] { core::util::Random::index(0); }, "Random::index(): the number of items must be positive",
       isA<core::Exception>},
      {"core", [] { core::cvdata::ShapeFactory::prism(1.0, 1.0, 2); },
       "ShapeFactory::prism(): at least 3 sides are needed, not 2", isA<core::cvdata::ShapeException>},
      {"models", [] { models::Target(nullptr, 1); }, "Target::Target(): the object model is null",
       isA<models::ModelsException>},
      {"input", [] { input::ImageSensor(0, 480, 500.0, 500.0, 320.0, 240.0); },
       "ImageSensor::ImageSensor(): image size 0 x 480 is not positive", isA<input::InputException>},
      {"input", [&] { input::ImageSensor{missingCalibration}; }, missingCalibration, isA<input::InputException>},
      {"cvprocess", [&] { cvprocess::CV::computeIntegralImage(empty, nullptr); },
       "CV::computeIntegralImage(): the image must be", isA<core::Exception>},
      {"modelprojection", [] { modelprojection::PoseEstimation(nullptr); }, "PoseEstimation",
       isA<modelprojection::ModelProjectionException>},
      {"output",
       [&] {
         // Box, pose and frame are all supplied, so that the null warp is what drawPose() has to
         // complain about.
         core::cvdata::ShapeAppearance box = core::cvdata::ShapeFactory::box(1.0, 1.0, 1.0);
         core::cvdata::Pose3DRigid pose;
         core::cvdata::Image frame(4, 4, 0, 8);
         output::Output::drawPose(frame, &box, nullptr, pose, 1, cvScalar(255), false, false, 0);
       },
       "Output::drawPose(): no warp given", isA<core::Exception>},
      {"modalities", [] { modalities::Likelihood().addChild(nullptr, core::cvdata::FEATURE_LEVEL, 1.0); },
       "addChild: no child feature is provided!", isA<modalities::ModalitiesException>},
      {"tracker", [] { tracker::Kalman(nullptr, nullptr); },
       "ERROR: No likelihood template has been provided to this tracker!", isA<tracker::TrackerException>},
      {"detector", [&] { detector::ParticleDetector(nullptr, nullptr, 0, noModels, nullptr); },
       "ERROR: No likelihood has been provided to this detector!", isA<detector::DetectorException>},
  };

  // ADD_FAILURE and EXPECT do not end the test, so one failing row does not hide the rows after
  // it.
  for (const Case& c : cases) {
    // Adds the library's name to each failure reported in this round of the loop.
    SCOPED_TRACE(c.library);
    try {
      c.call();
      // Reached only when the call returned normally.
      ADD_FAILURE() << "no exception";
    } catch (const core::Exception& e) {
      // A search and not a comparison, because some rows give only the fixed part of a message.
      // The calibration row, for example, looks for the path alone.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(e.whatString(), e.what());
      EXPECT_TRUE(c.libraryClass(e)) << typeid(e).name();
    } catch (const std::exception& e) {
      // This clause stands second, for standard exceptions that the family clause above did not
      // take, such as a std::length_error let through from below. It reports the type and goes on
      // with the next row.
      ADD_FAILURE() << "not a core::Exception: " << typeid(e).name() << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace zorvek
