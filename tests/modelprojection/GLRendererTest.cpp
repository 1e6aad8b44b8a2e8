#include "modelprojection/GlFixtures.h"

#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/cvdata/pose/Pose2DRotScale.h"
#include "zorvek/core/cvdata/pose/Pose3DArticulated.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "zorvek/modelprojection/ModelProjectionException.h"

#include "support/TempDir.h"

#include <GL/glew.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <string>

namespace zorvek {
namespace test {
namespace {

using core::cvdata::Image;
using core::cvdata::ShapeAppearance;
using core::cvdata::ShapeFactory;
using modelprojection::GLRenderer;

class GLRendererTest : public GlSceneTest {
protected:
  void SetUp() override {
    ZORVEK_SKIP_WITHOUT_DISPLAY();
    box = ShapeFactory::box(0.2, 0.1, 0.15);
    addModel(box);
    setUpScene();
    renderer.reset(new GLRenderer(&mWarp, mScene.get()));
    renderer->init();
  }
  void TearDown() override { renderer.reset(); }

  cv::Mat draw(const std::vector<RigidState>& targets, GLRenderer::DrawMode mode,
               GLRenderer::HiddenMode hidden = GLRenderer::HIDDEN_SHOW, core::cvdata::TextureGpu* background = nullptr,
               bool boxOnly = false) {
    GLRenderer::StateVector states;
    GLRenderer::ModelVector models;
    for (const auto& t : targets) {
      states.push_back(t.state);
      models.push_back(mModels[0]);
    }
    std::vector<int> links(states.size(), -1);
    Image out(kWidth, kHeight, 0, 8);
    renderer->drawObjectsIntoImage(states, models, 0, links, out, mode, hidden, background, boxOnly);
    return out.mat().clone();
  }

  core::cvdata::ShapeAppearance box;
  std::unique_ptr<GLRenderer> renderer;
};

// A box above the image centre, turned: the filled drawing is the CPU silhouette (convex hull
// of the projected corners), first row at the top.
TEST_F(GLRendererTest, FilledSilhouetteMatchesProjectedCorners) {
  const RigidState s = place(0, {0.05, -0.12, 1.0}, {0.4, -0.3, 0.2});
  const cv::Mat gl = draw({s}, GLRenderer::DRAW_FILLED);
  const cv::Mat cpu = cpuSilhouette(s, box);
  ASSERT_GT(cv::countNonZero(cpu), 2000);
  EXPECT_EQ(differencesOutsideEdgeBand(gl, cpu), 0);
  EXPECT_NEAR(cv::countNonZero(gl), cv::countNonZero(cpu), 0.03 * cv::countNonZero(cpu));
  // White on black: only 0 and 255.
  EXPECT_EQ(cv::countNonZero(gl == 0) + cv::countNonZero(gl == 255), gl.rows * gl.cols);
}

// Colours given to OpenGL as (red, green, blue) come back into BGR images in BGR order: a red
// target on a green background (a background texture loaded from a BGR image) reads back as
// BGR red on BGR green.
TEST_F(GLRendererTest, ColoursReadBackInBgrOrder) {
  renderer->setParameter<std::vector<float>>(GLRenderer::objectColour, {1.0f, 0.0f, 0.0f, 1.0f});
  Image background(kWidth, kHeight, 2, 8);
  background.mat().setTo(cv::Scalar(0, 255, 0));
  core::cvdata::TextureGpu texture(background, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
  GLRenderer::StateVector states{place(0, {0.0, 0.0, 1.0}, {0.2, 0.3, 0.0}).state};
  GLRenderer::ModelVector models{mModels[0]};
  std::vector<int> links{-1};
  Image out(kWidth, kHeight, 2, 8);
  renderer->drawObjectsIntoImage(states, models, 0, links, out, GLRenderer::DRAW_FILLED, GLRenderer::HIDDEN_SHOW,
                                 &texture, false);
  EXPECT_EQ(out.mat().at<cv::Vec3b>(kHeight / 2, kWidth / 2), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(out.mat().at<cv::Vec3b>(5, 5), cv::Vec3b(0, 255, 0));
}

}  // namespace
}  // namespace test
}  // namespace zorvek

namespace zorvek {
namespace test {
namespace {

// Hidden edges of a turned box (both faces facing away) are drawn with HIDDEN_SHOW and
// removed with HIDDEN_REMOVE; visible edges stay.
TEST_F(GLRendererTest, HiddenRemoveKeepsOnlyVisibleEdges) {
  const RigidState s = place(0, {0.0, 0.0, 0.8}, {0.5, 0.6, 0.1});
  cv::Matx33d R;
  cv::Rodrigues(s.r, R);
  const auto& faces = box.faces();
  auto facesCamera = [&](unsigned f) {
    const auto& face = *faces[f];
    const cv::Vec3d n = R * cv::Vec3d(face.normal[0], face.normal[1], face.normal[2]);
    const auto& p = face.edges[0].point1;
    const cv::Vec3d q = R * cv::Vec3d(p[0], p[1], p[2]) + s.t;
    return n.dot(q) < 0.0;
  };
  std::vector<std::pair<cv::Point2f, cv::Point2f>> visible, hidden;
  for (size_t e = 0; e < box.edges().size(); ++e) {
    const auto& refs = box.edgeReferredByFace(unsigned(e));
    const bool seen = facesCamera(refs[0].first) || facesCamera(refs[1].first);
    const auto& edge = box.edges()[e];
    const std::vector<cv::Point2f> uv =
        project(s, {cv::Point3f(float(edge.point1[0]), float(edge.point1[1]), float(edge.point1[2])),
                    cv::Point3f(float(edge.point2[0]), float(edge.point2[1]), float(edge.point2[2]))});
    (seen ? visible : hidden).emplace_back(uv[0], uv[1]);
  }
  ASSERT_FALSE(hidden.empty());
  const cv::Mat shown = draw({s}, GLRenderer::DRAW_WIREFRAME, GLRenderer::HIDDEN_SHOW);
  const cv::Mat removed = draw({s}, GLRenderer::DRAW_WIREFRAME, GLRenderer::HIDDEN_REMOVE);
  // Distance of a point from a segment, to keep the probes clear of other edges.
  auto distance = [](cv::Point2f p, cv::Point2f a, cv::Point2f b) {
    const cv::Point2f d = b - a;
    const float t = std::max(0.0f, std::min(1.0f, (p - a).dot(d) / d.dot(d)));
    return float(cv::norm(p - (a + t * d)));
  };
  auto lit = [](const cv::Mat& img, cv::Point2f p) {
    // A 1-pixel line passes within a pixel of its exact position.
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (img.at<uchar>(int(p.y) + dy, int(p.x) + dx) > 0) return true;
    return false;
  };
  int probes = 0;
  for (int g = 0; g < 2; ++g) {
    const bool isHidden = g == 0;
    const auto& group = isHidden ? hidden : visible;
    for (const auto& seg : group) {
      for (float t = 0.3f; t <= 0.71f; t += 0.2f) {
        const cv::Point2f p = seg.first + t * (seg.second - seg.first);
        bool clear = true;
        for (const auto& other : visible)
          if (&other != &seg && distance(p, other.first, other.second) < 4.0f) clear = false;
        for (const auto& other : hidden)
          if (&other != &seg && distance(p, other.first, other.second) < 4.0f) clear = false;
        if (!clear) continue;
        ++probes;
        EXPECT_TRUE(lit(shown, p));
        EXPECT_EQ(lit(removed, p), !isHidden) << p;
      }
    }
  }
  EXPECT_GT(probes, 6);
}

// The background image shows upright under the targets; the silhouette mode clears it.
TEST_F(GLRendererTest, BackgroundTextureShowsUprightAndSilhouetteDiscardsIt) {
  Image background(kWidth, kHeight, 2, 8);
  cv::Mat bg = background.mat();
  bg.rowRange(0, kHeight / 2).setTo(cv::Scalar(200, 200, 200));
  bg.rowRange(kHeight / 2, kHeight).setTo(cv::Scalar(50, 50, 50));
  core::cvdata::TextureGpu texture(background, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
  const RigidState s = place(0, {0.0, 0.0, 1.0}, {0.2, 0.3, 0.0});
  const cv::Mat cpu = cpuSilhouette(s, box);

  const cv::Mat filled = draw({s}, GLRenderer::DRAW_FILLED, GLRenderer::HIDDEN_SHOW, &texture);
  EXPECT_EQ(filled.at<uchar>(5, 5), 200);
  EXPECT_EQ(filled.at<uchar>(kHeight - 5, kWidth - 5), 50);
  EXPECT_EQ(filled.at<uchar>(240, 320), 255);  // the target over it
  cv::Mat expected = bg.clone();
  cv::cvtColor(expected, expected, cv::COLOR_BGR2GRAY);
  expected.setTo(255, cpu);
  cv::Mat diff;
  cv::absdiff(filled, expected, diff);
  EXPECT_EQ(differencesOutsideEdgeBand(filled, expected), 0);

  const cv::Mat outline = draw({s}, GLRenderer::DRAW_SILHOUETTE, GLRenderer::HIDDEN_SHOW, &texture);
  EXPECT_EQ(outline.at<uchar>(5, 5), 0);
  EXPECT_EQ(outline.at<uchar>(kHeight - 5, kWidth - 5), 0);
  EXPECT_EQ(outline.at<uchar>(240, 320), 0);  // the object's inside is the background colour
  // The outline lies on the silhouette's border.
  cv::Mat border;
  cv::morphologyEx(cpu, border, cv::MORPH_GRADIENT, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(5, 5)));
  ASSERT_GT(cv::countNonZero(outline), 200);
  EXPECT_GT(cv::countNonZero(outline & border), 0.95 * cv::countNonZero(outline));
}

TEST_F(GLRendererTest, UnknownDrawModeStillClearsAndFlips) {
  const RigidState s = place(0, {0.0, 0.0, 1.0}, {0, 0, 0});
  ASSERT_GT(cv::countNonZero(draw({s}, GLRenderer::DRAW_FILLED)), 1000);
  EXPECT_EQ(cv::countNonZero(draw({s}, GLRenderer::DrawMode(0))), 0);
  ASSERT_GT(cv::countNonZero(draw({s}, GLRenderer::DRAW_FILLED)), 1000);
  EXPECT_EQ(cv::countNonZero(draw({s}, GLRenderer::DrawMode(8))), 0);
}

TEST_F(GLRendererTest, FramebufferIsCreatedOnFirstUseOnly) {
  const RigidState s = place(0, {0.0, 0.0, 1.0}, {0, 0, 0});
  GLRenderer::StateVector states{s.state};
  GLRenderer::ModelVector models{mModels[0]};
  std::vector<int> links{-1};
  core::cvdata::TextureGpu output(kWidth, kHeight, GL_UNSIGNED_BYTE, GL_RGB, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
  try {
    renderer->drawObjects(states, models, 0, links, GLRenderer::DRAW_FILLED, GLRenderer::HIDDEN_SHOW,
                          GLRenderer::DRAW_TO_WINDOW, nullptr, &output);
    ADD_FAILURE() << "no exception";
  } catch (const modelprojection::ModelProjectionException& e) {
    EXPECT_STREQ(e.what(), "ERROR: an output texture can be used for rendering, only when the FBO is enabled!");
  }
  renderer->drawObjects(states, models, 0, links, GLRenderer::DRAW_FILLED, GLRenderer::HIDDEN_SHOW,
                        GLRenderer::DRAW_TO_WINDOW, nullptr, nullptr);
  EXPECT_FALSE(renderer->isFboSetUp());
  // Into the framebuffer with an output texture: the picture lands there, upright.
  renderer->drawObjects(states, models, 0, links, GLRenderer::DRAW_FILLED, GLRenderer::HIDDEN_SHOW,
                        GLRenderer::DRAW_TO_FBO, nullptr, &output);
  EXPECT_TRUE(renderer->isFboSetUp());
  Image picture(kWidth, kHeight, 0, 8);
  output.readBack(picture);
  EXPECT_EQ(differencesOutsideEdgeBand(picture.mat(), cpuSilhouette(s, box)), 0);
  GLint bound = -1;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
  EXPECT_EQ(bound, 0);
}

// boxOnly reads the union of the targets' boxes: two targets apart in x and y are both read,
// the pixels outside both boxes keep their values.
TEST_F(GLRendererTest, BoxOnlyReadsTheUnionOfTheBoxes) {
  const RigidState a = place(0, {-0.25, -0.15, 1.0}, {0, 0, 0});
  const RigidState b = place(0, {0.25, 0.15, 1.0}, {0.3, 0.3, 0});
  GLRenderer::StateVector states{a.state, b.state};
  GLRenderer::ModelVector models{mModels[0], mModels[0]};
  std::vector<int> links{-1, -1};
  Image out(kWidth, kHeight, 0, 8);
  out.mat().setTo(77);
  renderer->drawObjectsIntoImage(states, models, 0, links, out, GLRenderer::DRAW_FILLED, GLRenderer::HIDDEN_SHOW,
                                 nullptr, true);
  const cv::Mat img = out.mat();
  cv::Mat both = cpuSilhouette(a, box) | cpuSilhouette(b, box);
  EXPECT_EQ(differencesOutsideEdgeBand(img == 255, both), 0);
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (const auto& s : states) {
    double x, y, w, h;
    mWarp.getScreenBoundingLimits(s, *mModels[0], x, y, w, h, 0, 0);
    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + w), y1 = std::max(y1, y + h);
  }
  EXPECT_EQ(img.at<uchar>(int(y0) - 3, int(x0) - 3), 77);
  EXPECT_EQ(img.at<uchar>(int(y1) + 3, int(x1) + 3), 77);
  EXPECT_EQ(img.at<uchar>(int(y0) + 2, int(x1) - 2), 0);  // inside the union, no target
}

}  // namespace
}  // namespace test
}  // namespace zorvek

namespace zorvek {
namespace test {
namespace {

// A box whose +z face carries a texture of four coloured quadrants.
class TexturedBoxTest : public GlSceneTest {
protected:
  void SetUp() override {
    ZORVEK_SKIP_WITHOUT_DISPLAY();
    texture.reset(new Image(64, 64, 2, 8));
    cv::Mat t = texture->mat();
    t(cv::Rect(0, 0, 32, 32)).setTo(kTopLeft);
    t(cv::Rect(32, 0, 32, 32)).setTo(kTopRight);
    t(cv::Rect(0, 32, 32, 32)).setTo(kBottomLeft);
    t(cv::Rect(32, 32, 32, 32)).setTo(kBottomRight);
    original = t.clone();
    std::vector<boost::shared_ptr<Image>> textures(6);
    textures[4] = texture;
    box = ShapeFactory::box(0.2, 0.2, 0.1, 0, textures);
    addModel(box);
    setUpScene();
    renderer.reset(new GLRenderer(&mWarp, mScene.get()));
    renderer->init();
  }
  void TearDown() override { renderer.reset(); }

  cv::Mat draw(const RigidState& s, GLRenderer::DrawMode mode) {
    GLRenderer::StateVector states{s.state};
    GLRenderer::ModelVector models{mModels[0]};
    std::vector<int> links{-1};
    Image out;  // becomes an 8-bit colour image
    renderer->drawObjectsIntoImage(states, models, 0, links, out, mode, GLRenderer::HIDDEN_SHOW, nullptr, false);
    return out.mat().clone();
  }

  // The four quadrant colours of the rendered +z face, each at the middle of its quadrant.
  std::vector<cv::Vec3b> quadrants(const RigidState& s, const cv::Mat& img) {
    const std::vector<cv::Point2f> uv = project(
        s, {cv::Point3f(-0.05f, 0.05f, 0.05f), cv::Point3f(0.05f, 0.05f, 0.05f), cv::Point3f(-0.05f, -0.05f, 0.05f),
            cv::Point3f(0.05f, -0.05f, 0.05f)});
    std::vector<cv::Vec3b> out;
    for (const auto& p : uv) out.push_back(img.at<cv::Vec3b>(int(p.y), int(p.x)));
    return out;
  }

  const cv::Scalar kTopLeft{255, 0, 0}, kTopRight{0, 255, 0}, kBottomLeft{0, 0, 255}, kBottomRight{0, 255, 255};
  boost::shared_ptr<Image> texture;
  cv::Mat original;
  core::cvdata::ShapeAppearance box;
  std::unique_ptr<GLRenderer> renderer;
};

// Turned half a turn about x, the +z face looks at the camera with object +y up: the image
// appears upright and unmirrored, in its own colours; a second build of the lists and a
// silhouette drawing in between change nothing, and the material image is left as it was.
TEST_F(TexturedBoxTest, TextureShowsUprightInItsColours) {
  const RigidState s = place(0, {0.0, 0.0, 1.0}, {CV_PI, 0.0, 0.0});
  auto near = [](cv::Vec3b a, cv::Scalar b) {
    return std::abs(a[0] - b[0]) < 8 && std::abs(a[1] - b[1]) < 8 && std::abs(a[2] - b[2]) < 8;
  };
  const cv::Mat first = draw(s, GLRenderer::DRAW_TEXTURED);
  // Object (-x, +y) is the upper left on screen: the image's top-left quadrant.
  std::vector<cv::Vec3b> q = quadrants(s, first);
  EXPECT_TRUE(near(q[0], kTopLeft)) << q[0];
  EXPECT_TRUE(near(q[1], kTopRight)) << q[1];
  EXPECT_TRUE(near(q[2], kBottomLeft)) << q[2];
  EXPECT_TRUE(near(q[3], kBottomRight)) << q[3];

  mScene->prepareDisplayLists(mModels);
  draw(s, GLRenderer::DRAW_SILHOUETTE);
  const cv::Mat second = draw(s, GLRenderer::DRAW_TEXTURED);
  EXPECT_EQ(cv::norm(first, second, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(texture->mat(), original, cv::NORM_INF), 0.0);
  const ShapeAppearance::Material* material = mModels[0]->getShapeApp()->getMaterialByName("box4");
  ASSERT_NE(material, nullptr);
  EXPECT_EQ(mScene->getTextures(mModels[0]->getShapeApp()->getShapeId()),
            std::vector<unsigned>{material->textureId});
}

// Light 0 in eye coordinates (0, 1, 1) on a face that looks at the camera, default materials:
// 0.5 * 0.2 + 0.2 * 0.2 + 0.8 * 0.8 * cos 45 = 0.5925 -> 151, at every call.
TEST_F(TexturedBoxTest, LightIsGivenInEyeCoordinates) {
  const RigidState s = place(0, {0.0, 0.0, 1.0}, {0.0, 0.0, 0.0});
  for (int call = 0; call < 2; ++call) {
    const cv::Vec3b centre = draw(s, GLRenderer::DRAW_LIT).at<cv::Vec3b>(240, 320);
    EXPECT_NEAR(centre[0], 151, 2) << "call " << call;
    EXPECT_NEAR(centre[2], 151, 2) << "call " << call;
  }
}

}  // namespace
}  // namespace test
}  // namespace zorvek

namespace zorvek {
namespace test {
namespace {

// Two boxes on an articulated pose (link 1 sits 0.15 m along x of link 0): link id -1 draws both,
// link id 1 only the second box.
class ArticulatedTest : public GlSceneTest {};

TEST_F(ArticulatedTest, LinkIdSelectsTheDrawnLink) {
  ZORVEK_SKIP_WITHOUT_DISPLAY();
  const core::cvdata::ShapeAppearance part = ShapeFactory::box(0.1, 0.1, 0.1);
  const core::cvdata::ShapeAppearance shape = ShapeFactory::join({{&part, 0}, {&part, 1}});
  const core::cvdata::Pose3DArticulated pose({math::Transform::fromTranslation(0.15, 0.0, 0.0)},
                                             {math::Vector3(0.0, 0.0, 1.0)});
  addModel(shape, pose);
  setUpScene();
  GLRenderer renderer(&mWarp, mScene.get());
  renderer.init();
  boost::shared_ptr<core::State> s(mModels[0]->prototypeState().clone());
  s->pose()->setData(math::Vector(std::vector<double>{-0.05, 0.02, 1.0, 0.1, 0.2, 0.0, 0.0}));
  mWarp.warpUpdate(*s, 0);

  // CPU silhouettes of each link: the link's box corners placed by camT and projected.
  auto silhouette = [&](int link) {
    const std::vector<double>& T = s->pose()->getCamT(0, size_t(link));
    RigidState placed;
    cv::Matx33d R(T[0], T[4], T[8], T[1], T[5], T[9], T[2], T[6], T[10]);
    cv::Rodrigues(R, placed.r);
    placed.t = cv::Vec3d(T[12], T[13], T[14]);
    return cpuSilhouette(placed, part);
  };
  auto draw = [&](int linkId) {
    GLRenderer::StateVector states{s};
    GLRenderer::ModelVector models{mModels[0]};
    std::vector<int> links{linkId};
    Image out(kWidth, kHeight, 0, 8);
    renderer.drawObjectsIntoImage(states, models, 0, links, out, GLRenderer::DRAW_FILLED, GLRenderer::HIDDEN_SHOW,
                                  nullptr, false);
    return out.mat().clone();
  };
  const cv::Mat link0 = silhouette(0), link1 = silhouette(1);
  ASSERT_EQ(cv::countNonZero(link0 & link1), 0);
  EXPECT_EQ(differencesOutsideEdgeBand(draw(-1), link0 | link1), 0);
  EXPECT_EQ(differencesOutsideEdgeBand(draw(1), link1), 0);
  EXPECT_EQ(differencesOutsideEdgeBand(draw(0), link0), 0);
}

}  // namespace
}  // namespace test
}  // namespace zorvek

namespace zorvek {
namespace test {
namespace {

// The rendered pixel grid agrees with the camera model: pixel (column i, row j) is drawn when
// the camera model's pixel position (i, j), its centre, lies inside the projected shape (the
// rasterisation rule of filled polygons). The filled drawing is then the brute-force mask of the
// pixel centres inside the projected outline, and its centroid the outline's area centroid to
// a small fraction of a pixel; a renderer half a pixel off shows as a 0.5 px bias.
struct SensorCase {
  const char* name;
  double fx, fy, cx, cy;
  double skew = 0.0;
};
void PrintTo(const SensorCase& c, std::ostream* os) { *os << c.name; }

class PixelGridTest : public GlSceneTest, public ::testing::WithParamInterface<SensorCase> {
protected:
  void SetUp() override {
    ZORVEK_SKIP_WITHOUT_DISPLAY();
    const SensorCase& c = GetParam();
    if (c.skew == 0.0) {
      mSensor = input::ImageSensor(kWidth, kHeight, c.fx, c.fy, c.cx, c.cy);
      return;
    }
    // Skew comes only with a calibration file, in a folder of this test's own (the Skewed cases
    // of both tests run side by side).
    TempDir dir;
    const std::string file = dir.path() + "/skewed_camera.yml";
    {
      cv::FileStorage fs(file, cv::FileStorage::WRITE);
      fs << "camera_matrix" << cv::Mat(cv::Matx33d(c.fx, c.skew, c.cx, 0, c.fy, c.cy, 0, 0, 1));
      fs << "image_width" << kWidth << "image_height" << kHeight;
    }
    mSensor = input::ImageSensor(file);
  }

  cv::Mat drawFilled(const boost::shared_ptr<core::State>& s) {
    GLRenderer renderer(&mWarp, mScene.get());
    renderer.init();
    GLRenderer::StateVector states{s};
    GLRenderer::ModelVector models{mModels[0]};
    std::vector<int> links{-1};
    Image out(kWidth, kHeight, 0, 8);
    renderer.drawObjectsIntoImage(states, models, 0, links, out, GLRenderer::DRAW_FILLED, GLRenderer::HIDDEN_SHOW,
                                  nullptr, false);
    return out.mat().clone();
  }

  // The corners of model 0's single face, projected by the camera model.
  std::vector<cv::Point2d> projectedFace(const core::State& s) {
    std::vector<cv::Point2d> uv;
    for (const auto& edge : mModels[0]->getShapeApp()->faces()[0]->edges) {
      math::Vector2 p;
      mWarp.warpPoint(*s.pose(), edge.point1, p, nullptr, 0, 0);
      uv.emplace_back(p[0], p[1]);
    }
    return uv;
  }

  // Area centroid of a simple polygon (shoelace).
  static cv::Point2d areaCentroid(const std::vector<cv::Point2d>& poly) {
    double a = 0.0, cx = 0.0, cy = 0.0;
    for (size_t i = 0; i < poly.size(); ++i) {
      const cv::Point2d& p = poly[i];
      const cv::Point2d& q = poly[(i + 1) % poly.size()];
      const double cross = p.x * q.y - q.x * p.y;
      a += cross;
      cx += (p.x + q.x) * cross;
      cy += (p.y + q.y) * cross;
    }
    return {cx / (3.0 * a), cy / (3.0 * a)};
  }

  // Brute force: 255 where the pixel position (i, j) lies inside the polygon, 128 where it lies
  // within 0.01 px of the outline (either way is right), 0 outside.
  static cv::Mat centresInside(const std::vector<cv::Point2d>& poly) {
    std::vector<cv::Point2f> contour(poly.begin(), poly.end());
    cv::Mat mask(kHeight, kWidth, CV_8UC1);
    for (int j = 0; j < kHeight; ++j)
      for (int i = 0; i < kWidth; ++i) {
        const double d = cv::pointPolygonTest(contour, cv::Point2f(float(i), float(j)), true);
        mask.at<uchar>(j, i) = std::abs(d) < 0.01 ? 128 : (d > 0 ? 255 : 0);
      }
    return mask;
  }

  void expectDrawnOnTheCameraModelsPixels(const boost::shared_ptr<core::State>& s) {
    const std::vector<cv::Point2d> poly = projectedFace(*s);
    const cv::Mat gl = drawFilled(s);
    const cv::Mat truth = centresInside(poly);
    ASSERT_GT(cv::countNonZero(truth == 255), 3000);
    int wrong = 0;
    for (int j = 0; j < kHeight; ++j)
      for (int i = 0; i < kWidth; ++i)
        if (truth.at<uchar>(j, i) != 128 && truth.at<uchar>(j, i) != gl.at<uchar>(j, i)) ++wrong;
    EXPECT_EQ(wrong, 0);
    const cv::Moments m = cv::moments(gl, true);
    const cv::Point2d centroid = areaCentroid(poly);
    EXPECT_NEAR(m.m10 / m.m00, centroid.x, 0.05);
    EXPECT_NEAR(m.m01 / m.m00, centroid.y, 0.05);
  }
};

TEST_P(PixelGridTest, FilledPerspectiveQuadCoversTheProjectedPixelCentres) {
  addModel(ShapeFactory::rectangle(0.13, 0.09));
  setUpScene();
  expectDrawnOnTheCameraModelsPixels(place(0, {0.031, -0.017, 0.6}, {0.35, -0.42, 0.23}).state);
}

TEST_P(PixelGridTest, FilledImagePlaneRectangleCoversTheProjectedPixelCentres) {
  addModel(ShapeFactory::rectangle(83.0, 61.0), core::cvdata::Pose2DRotScale());
  setUpScene();
  boost::shared_ptr<core::State> s(mModels[0]->prototypeState().clone());
  s->pose()->setData(math::Vector(std::vector<double>{-37.3, 21.6, 3.0, -2.0, 17.0}));
  mWarp.warpUpdate(*s, 0);
  expectDrawnOnTheCameraModelsPixels(s);
}

// Principal points at the image centre (w / 2, h / 2), at the centre of OpenCV's pixel grid
// ((w - 1) / 2, (h - 1) / 2), off the centre with fx != fy, and the same with skew (which the
// image-plane camera model does not apply).
INSTANTIATE_TEST_SUITE_P(Sensors, PixelGridTest,
                         ::testing::Values(SensorCase{"Centred", kFocal, kFocal, kWidth / 2.0, kHeight / 2.0},
                                           SensorCase{"GridCentred", kFocal, kFocal, (kWidth - 1) / 2.0,
                                                      (kHeight - 1) / 2.0},
                                           SensorCase{"OffCentre", 1.04 * kFocal, 0.96 * kFocal, kWidth / 2.0 - 23.3,
                                                      kHeight / 2.0 + 17.6},
                                           SensorCase{"Skewed", 1.04 * kFocal, 0.96 * kFocal, kWidth / 2.0 - 23.3,
                                                      kHeight / 2.0 + 17.6, 0.08 * kFocal}),
                         [](const ::testing::TestParamInfo<SensorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace zorvek
