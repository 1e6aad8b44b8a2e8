#include "zorvek/core/util/FileLimits.h"
#include "zorvek/input/ImageSensor.h"
#include "zorvek/input/InputException.h"
#include "zorvek/math/Vector4.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using zorvek::input::ImageSensor;
using zorvek::input::InputException;
using zorvek::math::Transform;
using zorvek::math::Vector3;
using zorvek::math::Vector4;

namespace {

// Pixel of a world point through sensorPosition() and k_3x4().
cv::Point2d project(const ImageSensor& s, const Vector4& world) {
  // The placement maps world to camera coordinates: it is the camFromWorld transform handed to the
  // constructor.
  const Vector4 cam = s.sensorPosition() * world;
  double p[3];
  for (unsigned r = 0; r < 3; ++r) {
    p[r] = 0.0;
    for (unsigned c = 0; c < 4; ++c) p[r] += s.k_3x4()(r, c) * cam[c];
  }
  // Divides by the third component, the depth, so the point must not lie at depth 0. In the first
  // test the world origin lands at (0.2, -0.1, 1.5) in the camera, giving x = 500 * 0.2 / 1.5 +
  // 321 = 387.67 and y = 520 * -0.1 / 1.5 + 239 = 204.33.
  return cv::Point2d(p[0] / p[2], p[1] / p[2]);
}

// Files go to a folder of this process's own, so that test programs side by side share none.
std::string writeTemp(const std::string& name, const std::string& text) {
  // Static, so the folder is made at the first call and shared by all tests of the program; file
  // names must differ where files exist together.
  static const zorvek::test::TempDir dir;
  return dir.write(name, text);
}

// A valid matrix entry for files whose defect lies elsewhere. It ends in a newline so that more
// text can follow. Being a plain C string, it can be joined with + only to a std::string, hence
// the explicit std::string(...) around some literals below.
const char* kMatrix = "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                      "   data: [ 500., 0., 320., 0., 500., 240., 0., 0., 1. ]\n";

}  // namespace

TEST(ImageSensorTest, ProjectionAgreesWithOpenCV) {
  // rvec is a rotation vector: its direction is the axis and its length, about 0.32, the angle in
  // radians. OpenCV and fromAxisAngle() are given the same numbers, so both must read them that
  // way.
  const cv::Vec3d rvec(0.1, -0.3, 0.05), tvec(0.2, -0.1, 1.5);
  const Transform camFromWorld = Transform::fromAxisAngle(Vector3(rvec[0], rvec[1], rvec[2]),
                                                          Vector3(tvec[0], tvec[1], tvec[2]));
  // The focal lengths differ, and so do the centre's offsets, so that a mix-up of x and y shows in
  // the results.
  const ImageSensor sensor(640, 480, 500.0, 520.0, 321.0, 239.0, camFromWorld);
  int w = 0, h = 0;
  double f = 0.0;
  sensor.projectionLayerSize(w, h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  sensor.projectionLayerSize(w, h, f);
  // The focal length reported here is the vertical one, 520, not the horizontal 500.
  EXPECT_EQ(f, 520.0);
  EXPECT_EQ(sensor.k_3x3()(0, 2), 321.0);
  EXPECT_EQ(sensor.k_3x4().cols(), 4u);
  // The fourth column of the 3x4 matrix adds nothing, as the placement already holds the
  // translation.
  EXPECT_EQ(sensor.k_3x4()(2, 3), 0.0);

  const std::vector<cv::Point3d> world = {{0, 0, 0}, {0.3, -0.2, 0.5}, {-0.4, 0.1, 1.0}};
  std::vector<cv::Point2d> ref;
  // noArray() stands for no lens distortion, which the sensor is not given either.
  cv::projectPoints(world, rvec, tvec, sensor.k_3x3().mat(), cv::noArray(), ref);
  for (size_t i = 0; i < world.size(); ++i) {
    const cv::Point2d p = project(sensor, Vector4(world[i].x, world[i].y, world[i].z, 1.0));
    EXPECT_NEAR(p.x, ref[i].x, 1e-9);
    EXPECT_NEAR(p.y, ref[i].y, 1e-9);
  }

  EXPECT_THROW(ImageSensor(0, 480, 500, 500, 320, 240), InputException);
  EXPECT_THROW(ImageSensor(640, 480, -1, 500, 320, 240), InputException);

  // A placement that is not finite is refused, and the sensor keeps the one it had.
  Transform bad = camFromWorld;
  // Element (1, 3) is the y translation, -0.1 before this line.
  bad(1, 3) = std::nan("");
  EXPECT_THROW(ImageSensor(640, 480, 500, 500, 320, 240, bad), InputException);
  ImageSensor moved(640, 480, 500, 500, 320, 240, camFromWorld);
  EXPECT_THROW(moved.setSensorPosition(bad), InputException);
  // NaN compares unequal to everything, so this equality also shows that the refused value was not
  // stored.
  EXPECT_EQ(moved.sensorPosition()(1, 3), camFromWorld(1, 3));
}

TEST(ImageSensorTest, ReadsAnOpenCVCalibrationFile) {
  const ImageSensor sensor(std::string(ZORVEK_TEST_DATA_DIR) + "/camera_calibration.yml");
  int w = 0, h = 0;
  double f = 0.0;
  sensor.projectionLayerSize(w, h, f);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 480);
  // 510 is the vertical focal length again; the horizontal one, 500, is checked in the matrix
  // below.
  EXPECT_EQ(f, 510.0);
  EXPECT_EQ(sensor.k_3x3()(0, 0), 500.0);
  EXPECT_EQ(sensor.k_3x3()(0, 2), 320.5);
  EXPECT_EQ(sensor.k_3x3()(1, 2), 240.25);
  EXPECT_EQ(sensor.sensorPosition()(0, 0), 1.0);  // identity unless given
}

TEST(ImageSensorTest, BadCalibrationFilesNameTheFile) {
  const std::string sizes = "image_width: 640\nimage_height: 480\n";
  // The name is also the file name, extension included, which matters for the rows that repeat the
  // same bytes as yml, xml and json.
  struct Case {
    const char* name;
    std::string text;
  };
  // Rows that use sizes and kMatrix keep the rest of the file well formed, so the named defect is
  // what gets refused. In zero_height.yml only the height is wrong, and in fractional_width.yml
  // 640.5 must not be rounded to a usable 640. The oversized row is the accepted text plus a
  // comment of 1048576 characters, so only its length counts against it.
  const std::vector<Case> cases = {
      {"garbage.yml", "%YAML:1.0\n---\n: [ {\n"},
      {"no_matrix.yml", "%YAML:1.0\n---\n" + sizes},
      {"not_3x3.yml", "%YAML:1.0\n---\n" + sizes +
                          "camera_matrix: !!opencv-matrix\n   rows: 2\n   cols: 3\n   dt: d\n   data: [ 1., 0., 0., 0., 1., 0. ]\n"},
      {"bad_last_row.yml", "%YAML:1.0\n---\n" + sizes +
                               "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                               "   data: [ 500., 0., 320., 0., 500., 240., 0., 1., 1. ]\n"},
      {"negative_focal.yml", "%YAML:1.0\n---\n" + sizes +
                                 "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                                 "   data: [ -500., 0., 320., 0., 500., 240., 0., 0., 1. ]\n"},
      {"no_width.yml", std::string("%YAML:1.0\n---\nimage_height: 480\n") + kMatrix},
      {"zero_height.yml", std::string("%YAML:1.0\n---\nimage_width: 640\nimage_height: 0\n") + kMatrix},
      {"fractional_width.yml", std::string("%YAML:1.0\n---\nimage_width: 640.5\nimage_height: 480\n") + kMatrix},
      {"text_width.yml", std::string("%YAML:1.0\n---\nimage_width: wide\nimage_height: 480\n") + kMatrix},
      // Bytes that make the parser throw std::length_error, under each of the three extensions.
      {"length_error.yml", "%YAML:1.\n w:3\n :"},
      {"length_error.xml", "%YAML:1.\n w:3\n :"},
      {"length_error.json", "%YAML:1.\n w:3\n :"},
      // A garbled size must not decide an allocation before the data length is checked.
      {"garbled_cols.yml", "%YAML:1.0\n---\n" + sizes +
                               "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: cols3\n   dt: d\n"
                               "   data: [ 500., 0., 320., 0., 500., 240., 0., 0., 1. ]\n"},
      {"huge_rows.yml", "%YAML:1.0\n---\n" + sizes +
                            "camera_matrix: !!opencv-matrix\n   rows: 2000000000\n   cols: 3\n   dt: d\n"
                            "   data: [ 500., 0., 320., 0., 500., 240., 0., 0., 1. ]\n"},
      {"short_data.yml", "%YAML:1.0\n---\n" + sizes +
                             "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                             "   data: [ 500., 0., 320., 0., 500., 240., 0., 0. ]\n"},
      {"three_channels.yml", "%YAML:1.0\n---\n" + sizes +
                                 "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: 3d\n"
                                 "   data: [ 500., 0., 320., 0., 500., 240., 0., 0., 1. ]\n"},
      {"nan_centre.yml", "%YAML:1.0\n---\n" + sizes +
                             "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                             "   data: [ 500., 0., .nan, 0., 500., 240., 0., 0., 1. ]\n"},
      {"text_value.yml", "%YAML:1.0\n---\n" + sizes +
                             "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                             "   data: [ 500., 0., x, 0., 500., 240., 0., 0., 1. ]\n"},
      // Damaged XML on which OpenCV's parser reads through a null pointer (found by fuzzing),
      // and XML without the element the reader writes.
      {"parser_crash_1.xml", "<?xml version="},
      {"unclosed_root.xml", "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + std::string(kMatrix)},
      // Damaged YAML on which OpenCV's parser loops forever (found by fuzzing).
      {"parser_loop_1.yml", std::string("%YAML:1.\n a:]\n\x8a---\na")},
      {"parser_loop_2.yml", "%YAML:1.0\n---\n" + sizes + kMatrix + "...\n-\n"},
      {"parser_loop_3.yml", "%YAML:1.0\n---\n" + sizes + kMatrix + "---\n-\n"},
      {"matrix_is_number.yml", "%YAML:1.0\n---\n" + sizes + "camera_matrix: 5\n"},
      {"empty.yml", ""},
      {"oversized.yml", "%YAML:1.0\n---\n" + sizes + kMatrix + "# " + std::string(1u << 20, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    const std::string path = writeTemp(c.name, c.text);
    try {
      // A named variable, because ImageSensor(path); would declare a new variable called path.
      ImageSensor sensor(path);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const InputException& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    // Outside the try block, so that a file wrongly accepted is removed as well.
    std::remove(path.c_str());
  }
  // The well-formed variant of the same text is accepted.
  const std::string good = writeTemp("good.yml", "%YAML:1.0\n---\n" + sizes + kMatrix);
  // Braces again make this a temporary built from the path and not a declaration of a variable
  // named good.
  EXPECT_NO_THROW(ImageSensor{good});
  std::remove(good.c_str());

  // Paths that name no regular file.
  for (const std::string& path : {::testing::TempDir() + "does_not_exist.yml", ::testing::TempDir(), std::string("/dev/zero")}) {
    // The three are a missing file, a folder and a device. /dev/zero has no end, so a reader that
    // tried to take in the whole file first would not come back.
    try {
      ImageSensor sensor(path);
      ADD_FAILURE() << path << " was accepted";
    } catch (const InputException& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

TEST(ImageSensorTest, ReadsTheThreeFileFormats) {
  // The same camera as XML, JSON and YAML. The YAML text stores its matrix as float (dt: f) where
  // the others use double; values such as 510 and 320 are exact in both, so the equality checks
  // below hold.
  const std::string texts[] = {
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n<image_width>640</image_width>\n<image_height>480</image_height>\n"
      "<camera_matrix type_id=\"opencv-matrix\"><rows>3</rows><cols>3</cols><dt>d</dt>\n"
      "<data>500. 0. 320. 0. 510. 240. 0. 0. 1.</data></camera_matrix>\n</opencv_storage>\n",
      "{\n  \"image_width\": 640,\n  \"image_height\": 480,\n  \"camera_matrix\": {\"type_id\": \"opencv-matrix\", "
      "\"rows\": 3, \"cols\": 3, \"dt\": \"d\",\n    \"data\": [500.0, 0.0, 320.0, 0.0, 510.0, 240.0, 0.0, 0.0, 1.0]}\n}\n",
      "%YAML:1.0\n---\nimage_width: 640\nimage_height: 480\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n"
      "   dt: f\n   data: [ 500., 0., 320., 0., 510., 240., 0., 0., 1. ]\n",
  };
  int i = 0;
  for (const std::string& text : texts) {
    // All three files get the extension .cal, which tells nothing about the format, so the reader
    // has to go by the content.
    const std::string path = writeTemp("format" + std::to_string(i++) + ".cal", text);
    const ImageSensor sensor(path);
    int w = 0, h = 0;
    double f = 0.0;
    sensor.projectionLayerSize(w, h, f);
    EXPECT_EQ(w, 640) << text;
    EXPECT_EQ(h, 480) << text;
    // The files give 500 and 510 as focal lengths, so a reader that mixed up the two would fail
    // here. Printing the text shows which format was at fault.
    EXPECT_EQ(f, 510.0) << text;
    EXPECT_EQ(sensor.k_3x3()(0, 2), 320.0) << text;
    std::remove(path.c_str());
  }
}

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kYamlHead = "%YAML:1.0\n---\nimage_width: 640\nimage_height: 480\n" + std::string(kMatrix);
const std::string kJsonHead =
    "{ \"image_width\": 640, \"image_height\": 480, \"camera_matrix\": { \"type_id\": \"opencv-matrix\", "
    "\"rows\": 3, \"cols\": 3, \"dt\": \"d\", \"data\": [ 500., 0., 320., 0., 500., 240., 0., 0., 1. ] },\n";
const std::string kXmlHead =
    "<?xml version=\"1.0\"?>\n<opencv_storage>\n<image_width>640</image_width><image_height>480</image_height>\n"
    "<camera_matrix type_id=\"opencv-matrix\"><rows>3</rows><cols>3</cols><dt>d</dt>\n"
    "<data>500. 0. 320. 0. 500. 240. 0. 0. 1.</data></camera_matrix>\n";

// A calibration file holding, beside the camera, a value nested `depth` levels deep (the
// top-level map being level 1), in each way the parser nests.
struct Nesting {
  const char* name;
  std::string (*text)(int depth);
  int deep;  // a depth far beyond the limit that fits the file size limit
};
const Nesting kNestings[] = {
    {"json arrays", [](int d) { return kJsonHead + "\"x\": " + repeat("[", d - 1) + "1" + repeat("]", d - 1) + " }\n"; }, 100000},
    {"json objects", [](int d) { return kJsonHead + "\"x\": 1" + repeat(", \"a\": { \"b\": 1", d - 1) + repeat(" }", d - 1) + " }\n"; }, 50000},
    {"yaml flow sequences", [](int d) { return kYamlHead + "x: " + repeat("[", d - 1) + "1" + repeat("]", d - 1) + "\n"; }, 100000},
    {"yaml flow maps", [](int d) { return kYamlHead + "x: " + repeat("{ a: ", d - 1) + "1" + repeat(" }", d - 1) + "\n"; }, 100000},
    {"yaml flow over lines", [](int d) { return kYamlHead + "x:\n" + repeat("  [\n", d - 1) + "  1" + repeat("\n  ]", d - 1) + "\n"; }, 100000},
    {"yaml block maps", [](int d) {
       std::string s = kYamlHead;
       for (int i = 1; i < d; ++i) s += std::string(i - 1, ' ') + "a:\n";
       return s + std::string(d - 1, ' ') + "b: 1\n";
     }, 1400},
    {"yaml inline keys", [](int d) { return kYamlHead + "x: " + repeat("a: ", d - 1) + "1\n"; }, 100000},
    {"yaml block sequences", [](int d) { return kYamlHead + "x:\n  " + repeat("- ", d - 1) + "1\n"; }, 100000},
    {"xml elements", [](int d) { return kXmlHead + repeat("<a>", d - 1) + "1" + repeat("</a>", d - 1) + "\n</opencv_storage>\n"; }, 100000},
};

}  // namespace

// OpenCV's parser recurses once per level and overflows the stack (a segmentation fault, not an
// exception) on files nested 100,000 deep, well within the size limit.
TEST(ImageSensorTest, NestingBeyondTheLimitIsRefusedBeforeParsing) {
  const int limit = zorvek::core::util::FileLimits::kMaxCalibrationNesting;
  for (const Nesting& n : kNestings) {
    for (int depth : {limit + 1, n.deep}) {
      const std::string path = writeTemp("deep.cal", n.text(depth));
      try {
        ImageSensor sensor(path);
        ADD_FAILURE() << n.name << " " << depth << " deep was accepted";
      } catch (const InputException& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("nests deeper than " + std::to_string(limit) + " levels"), std::string::npos)
            << n.name << ": " << e.what();
      }
    }
    // At the limit the file is read.
    const std::string path = writeTemp("at_limit.cal", n.text(limit));
    try {
      const ImageSensor sensor(path);
      EXPECT_EQ(sensor.k_3x3()(0, 0), 500.0) << n.name;
    } catch (const InputException& e) {
      ADD_FAILURE() << n.name << " at the limit: " << e.what();
    }
  }
}

// Texts the parser nests once per repetition where a looser reading of strings, comments, tags
// or keys would see no nesting at all (found by comparing with the parser on small stacks); each
// is refused, as too deep or as YAML whose nesting is not certain before parsing.
TEST(ImageSensorTest, NestingHiddenFromALooseReadingIsRefused) {
  const std::string yaml = "%YAML:1.0\n---\nx: ", json = "{ \"x\": ";
  const std::string texts[] = {
      yaml + "[##]\n" + repeat("    [##]\n", 3000),  // '#' right after '[' is a comment
      yaml + repeat("!a: ", 3000) + "1\n",           // a tag ending in ':' is a key
      yaml + repeat("&  #: ", 3000) + "1\n",         // after an anchor, '#' starts a key
      yaml + repeat("!!a ! #x: ", 3000) + "1\n",     // and after a tag
      yaml + repeat("[ a], [", 3000) + "1\n",        // text after a closed flow collection
      yaml + repeat("[!\\''}\n    ", 3000) + "1\n",  // a tag swallows the '}'
      json + repeat("{\"]\\\":", 3000) + "1 }",         // a key takes no backslash escape
      json + repeat("/*/://*/[", 3000) + "1 }",       // "/*/" does not close the comment
      json + repeat("[\r]\n", 3000) + "1 }",          // the rest of a line after '\r' is skipped
      yaml + repeat("[\r]\n  ", 3000) + "1\n",
  };
  for (const std::string& text : texts) {
    const std::string path = writeTemp("hidden.cal", text);
    try {
      ImageSensor sensor(path);
      ADD_FAILURE() << text.substr(0, 80) << " was accepted";
    } catch (const InputException& e) {
      const std::string what = e.what();
      EXPECT_TRUE(what.find("nests deeper") != std::string::npos || what.find("not read before parsing") != std::string::npos ||
                  what.find("carriage return") != std::string::npos)
          << what;
    }
  }
}

// Brackets and tags in quoted strings, comments, plain scalars and attribute values are text.
TEST(ImageSensorTest, NestingCountsNoStringsOrComments) {
  const std::string deep = repeat("[", 200), tags = repeat("<a>", 200);
  const std::string texts[] = {
      kYamlHead + "note: \"say \\\"" + deep + "\"\n",
      kYamlHead + "note: 'it''s " + deep + "'\n",
      kYamlHead + "note: a " + deep + "\n",
      kYamlHead + "# " + deep + "\n",
      kYamlHead + "list: [ 1, \"" + deep + "\" ] # " + deep + "\n",
      kJsonHead + "\"note\": \"\\\"" + deep + "\" // " + deep + "\n /* " + deep + " */ }\n",
      kXmlHead + "<!-- " + tags + " -->\n<note a=\"" + tags + "\">1</note>\n</opencv_storage>\n",
  };
  for (const std::string& text : texts) {
    const std::string path = writeTemp("strings.cal", text);
    try {
      const ImageSensor sensor(path);
      EXPECT_EQ(sensor.k_3x3()(0, 0), 500.0);
    } catch (const InputException& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

// What cv::FileStorage itself writes passes the nesting scan in every format: multi-line
// matrices, strings holding brackets, quotes and '#', sequences of maps, nested maps.
TEST(ImageSensorTest, FilesWrittenByOpenCVPassTheNestingScan) {
  for (const char* ext : {".yml", ".xml", ".json"}) {
    const std::string path = writeTemp(std::string("written") + ext, "");
    {
      cv::FileStorage fs(path, cv::FileStorage::WRITE);
      fs << "image_width" << 640 << "image_height" << 480;
      fs << "camera_matrix" << (cv::Mat_<double>(3, 3) << 500, 0, 320, 0, 500, 240, 0, 0, 1);
      fs << "distortion" << cv::Mat(cv::Mat::eye(12, 12, CV_32F) * 1.0 / 3.0);
      fs << "note" << "a [b] {c} \"d\" 'e' #f: g, h";
      fs << "names" << std::vector<std::string>{"x: [", "]", "#"};
      fs << "cameras" << "[";
      for (int i = 0; i < 3; ++i) fs << "{" << "id" << i << "pose" << cv::Mat(cv::Mat::eye(4, 4, CV_64F)) << "}";
      fs << "]";
      fs << "rig" << "{" << "left" << "{" << "inner" << "{" << "value" << 1.5 << "}" << "}" << "}";
    }
    try {
      const ImageSensor sensor(path);
      EXPECT_EQ(sensor.k_3x3()(1, 2), 240.0) << ext;
    } catch (const InputException& e) {
      ADD_FAILURE() << ext << ": " << e.what();
    }
  }
}
