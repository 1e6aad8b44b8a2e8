/*
 * Checks the matrices, display lists, depth values and sample counts a GLScene produces against
 * values worked out separately from the pose, the sensor and the shape. A typical test registers
 * its shapes with addModel(), builds the lists with setUpScene(), places targets, sets the
 * projection for exactly those targets and then renders them. What the calls share is the state of
 * the current OpenGL context: the projection matrix stays in force until the next
 * setOpenGlProjection(), and a TestTarget binds the framebuffer that later reads use. The last
 * test runs a display list through transform feedback, so it compares vertex attributes instead of
 * pixels.
 */
#include "modelprojection/GlFixtures.h"

#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/cvdata/pose/Pose2DTranslation.h"
#include "zorvek/cvprocess/GlFbo.h"
#include "zorvek/cvprocess/GlShaderMgr.h"
#include "zorvek/modelprojection/ModelProjectionException.h"

#include <GL/glew.h>
#include <GL/glu.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace zorvek {
namespace test {
namespace {

using core::cvdata::ShapeAppearance;
using core::cvdata::ShapeFactory;
using core::cvdata::TextureGpu;
using modelprojection::GLScene;
using modelprojection::ModelProjectionException;

// An RGBA8 colour texture and a depth renderbuffer of the camera size in a framebuffer object
// of the scene: where the scene tests draw and read.
struct TestTarget {
  // The scene must be initialised first, because getGlFbo() throws before init(). Construction
  // leaves a cleared framebuffer and fixed-function state in which a face's colour code reaches
  // the buffer unaltered by lighting or texturing.
  explicit TestTarget(GLScene& scene)
      : fbo(scene.getGlFbo("_ENFORCE_NEW_", 0)),
        colour(kWidth, kHeight, GL_UNSIGNED_BYTE, GL_RGBA, GL_RGBA8, GL_TEXTURE_2D) {
    // Both attachments have the camera size; the EXT framebuffer extension calls a framebuffer
    // incomplete when its attachments differ in size.
    fbo->attachTexture(GL_COLOR_ATTACHMENT0_EXT, GL_TEXTURE_2D, colour.getTexId());
    glGenRenderbuffersEXT(1, &depth);
    glBindRenderbufferEXT(GL_RENDERBUFFER_EXT, depth);
    glRenderbufferStorageEXT(GL_RENDERBUFFER_EXT, GL_DEPTH_COMPONENT24, kWidth, kHeight);
    fbo->attachRenderBuffer(GL_DEPTH_ATTACHMENT_EXT, depth);
    // An incomplete framebuffer is recorded as a failure, but construction carries on.
    EXPECT_TRUE(fbo->isValid(std::cerr));
    glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
    glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
    glClearColor(0, 0, 0, 0);
    // Depth 1.0 marks a pixel that nothing was drawn on; the depth test below relies on this value
    // to tell hits from misses.
    glClearDepth(1.0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glDisable(GL_LIGHTING);
    glDisable(GL_CULL_FACE);
    glDisable(GL_TEXTURE_2D);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  }
  // This body runs before the colour member is destroyed, so the framebuffer is unbound while its
  // texture and renderbuffer still exist. The fbo pointer comes from the scene and is not deleted
  // here.
  ~TestTarget() {
    cvprocess::GlFbo::disable();
    glDeleteRenderbuffersEXT(1, &depth);
  }
  // Pixel (x, image row y) with row 0 at the top.
  cv::Vec4b rgba(int x, int y) const {
    cv::Vec4b p;
    // OpenGL counts rows from the bottom: with 480 rows, image row 0 is read from OpenGL row 479.
    glReadPixels(x, kHeight - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.val);
    return p;
  }
  // Returns window depth in [0, 1], not metres; turning it into a distance takes the projection
  // matrix that was used for drawing.
  float depthAt(int x, int y) const {
    float d = 0;
    glReadPixels(x, kHeight - 1 - y, 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &d);
    return d;
  }
  cvprocess::GlFbo* fbo;
  TextureGpu colour;
  GLuint depth = 0;
};

// The base class GlSceneTest differs from this name only in the case of one letter. Unlike the
// renderer fixtures, SetUp() builds no scene, so a test has to add its models and call
// setUpScene() itself.
class GLSceneTest : public GlSceneTest {
protected:
  void SetUp() override { ZORVEK_SKIP_WITHOUT_DISPLAY(); }

  // Draws the targets with link id -1, meaning the whole object. The projection is set from the
  // same targets first, since its near and far planes follow their depths. If queries is given, it
  // must hold one query name per target.
  void render(const std::vector<RigidState>& targets, GLScene::RENDER_MODE mode, unsigned* queries = nullptr) {
    GLScene::StateVector states;
    GLScene::ModelVector models;
    for (size_t j = 0; j < targets.size(); ++j) {
      states.push_back(targets[j].state);
      // Targets beyond the last model reuse it: with one model and three targets, j = 0, 1, 2 all
      // give mModels[0]. At least one model is required, as size() - 1 wraps around on an empty
      // vector.
      models.push_back(mModels[std::min(j, mModels.size() - 1)]);
    }
    std::vector<int> links(states.size(), -1);
    mScene->setOpenGlProjection(states, models, mSensor, 0, links);
    mScene->renderScene(states, models, mode, 0, links, queries);
  }

  // The 16 values are column-major, so row r of column c is m[4 * c + r]; m[14] is the third row
  // of the last column.
  static std::vector<double> projectionMatrix() {
    std::vector<double> m(16);
    glGetDoublev(GL_PROJECTION_MATRIX, m.data());
    return m;
  }
};

TEST_F(GLSceneTest, TablesAreIndexedByShapeIdAndSharedShapesAreBuiltOnce) {
  ShapeAppearance a = ShapeFactory::box(0.1, 0.1, 0.1);
  ShapeAppearance b = ShapeFactory::box(0.2, 0.1, 0.1);
  // The ids are set before addModel() and leave a gap at 1 and 2, which shows that the table is
  // indexed by id and not by order of registration.
  a.setShapeId(0);
  b.setShapeId(3);
  addModel(a);
  addModel(b);
  addModel(b);  // a second model of shape 3
  setUpScene();
  // The size is the largest id plus one: ids 0 and 3 give 4 entries.
  EXPECT_EQ(mScene->displayListTableSize(), 4u);
  for (int mode = 0; mode < 7; ++mode) {
    EXPECT_NE(mScene->getDisplayList(0, 0, GLScene::RENDER_MODE(mode)), GLScene::NO_LIST);
    EXPECT_NE(mScene->getDisplayList(3, 0, GLScene::RENDER_MODE(mode)), GLScene::NO_LIST);
    EXPECT_EQ(mScene->getDisplayList(1, 0, GLScene::RENDER_MODE(mode)), GLScene::NO_LIST);
    EXPECT_EQ(mScene->getDisplayList(2, 0, GLScene::RENDER_MODE(mode)), GLScene::NO_LIST);
  }
  // Every list name is in use once: the shared shape was not built twice.
  const unsigned list = mScene->getDisplayList(3, 0, GLScene::RENDER_EDGE_FEATURES);
  EXPECT_TRUE(glIsList(list));
  // With seven modes per shape and names handed out in sequence, a second build of shape 3 would
  // have put this mode's list at list + 7.
  EXPECT_FALSE(glIsList(list + 7));
  mScene->deleteDisplayLists();
  EXPECT_EQ(mScene->displayListTableSize(), 0u);
  EXPECT_FALSE(glIsList(list));
}

TEST_F(GLSceneTest, ModelViewMatrixTurnsTheCameraFrameIntoTheEyeFrame) {
  addModel(ShapeFactory::box(0.1, 0.1, 0.1));
  setUpScene();
  double out[16];
  const RigidState identity = place(0, {0, 0, 0}, {0, 0, 0});
  mScene->getOpenGlModelViewMatrix(*identity.state->pose(), out, 0, 0);
  // The camera frame has y down and z forward, the eye frame y up and z backward, so rows 1 and 2
  // change sign. Determinant +1 means the change is a rotation, which keeps the winding of faces.
  const double diag[16] = {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1};
  // Negating a zero may give -0.0, which still compares equal to 0.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], diag[i]) << i;

  const RigidState s = place(0, {0.1, -0.2, 1.5}, {0.3, 0.2, -0.1});
  mScene->getOpenGlModelViewMatrix(*s.state->pose(), out, 0, 0);
  const std::vector<double>& camT = s.state->pose()->getCamT(0, 0);
  for (int c = 0; c < 4; ++c) {
    // Both arrays are column-major: index 4 * c + r is row r of column c, and the translation sits
    // in column 3.
    EXPECT_DOUBLE_EQ(out[4 * c], camT[4 * c]);
    EXPECT_DOUBLE_EQ(out[4 * c + 1], -camT[4 * c + 1]);
    EXPECT_DOUBLE_EQ(out[4 * c + 2], -camT[4 * c + 2]);
    EXPECT_EQ(out[4 * c + 3], c == 3 ? 1.0 : 0.0);
  }
}

TEST_F(GLSceneTest, PerspectiveProjectionFollowsTheSensorAndTheDrawnLinks) {
  addModel(ShapeFactory::box(0.2, 0.2, 0.2));
  setUpScene();
  const RigidState s = place(0, {0.0, 0.0, 2.0}, {0, 0, 0});
  GLScene::StateVector states{s.state};
  GLScene::ModelVector models{mModels[0]};
  std::vector<int> links{-1};
  mScene->setOpenGlProjection(states, models, mSensor, 0, links);

  GLint mode = 0, viewport[4];
  glGetIntegerv(GL_MATRIX_MODE, &mode);
  glGetIntegerv(GL_VIEWPORT, viewport);
  // The call leaves the projection matrix selected, not the model-view matrix.
  EXPECT_EQ(mode, GL_PROJECTION);
  EXPECT_EQ(viewport[2], kWidth);
  EXPECT_EQ(viewport[3], kHeight);
  const std::vector<double> m = projectionMatrix();
  // gluPerspective: m[5] = cot(fovy / 2) = f / (h / 2), m[0] = m[5] / aspect = f / (w / 2).
  EXPECT_NEAR(m[5], kFocal / 240.0, 1e-5);
  EXPECT_NEAR(m[0], kFocal / 320.0, 1e-5);
  const double r = mModels[0]->getShapeApp()->getCircumCircleRadius(0);
  // For a perspective matrix m[10] = -(f + n) / (f - n) and m[14] = -2fn / (f - n), which solve to
  // these quotients. With n = 1, f = 3: m[10] = -2 and m[14] = -3, giving -3 / -3 = 1 and -3 / -1
  // = 3.
  const double zNear = m[14] / (m[10] - 1.0), zFar = m[14] / (m[10] + 1.0);
  EXPECT_NEAR(zNear, 2.0 - r - 0.1, 1e-6);
  EXPECT_NEAR(zFar, 2.0 + r + 0.1, 1e-6);

  // The camera inside the link's sphere: the near plane stays in front of the camera.
  const RigidState close = place(0, {0.0, 0.0, 0.05}, {0, 0, 0});
  // At depth 0.05 the usual near plane, 0.05 - r - 0.1, would be negative, which a perspective
  // projection cannot take. The far plane needs no such limit and keeps its formula.
  states[0] = close.state;
  mScene->setOpenGlProjection(states, models, mSensor, 0, links);
  const std::vector<double> c = projectionMatrix();
  const double n2 = c[14] / (c[10] - 1.0), f2 = c[14] / (c[10] + 1.0);
  EXPECT_GT(n2, 0.0);
  EXPECT_LT(n2, f2);
  EXPECT_NEAR(f2, 0.05 + r + 0.1, 1e-6);
}

TEST_F(GLSceneTest, ImagePlaneProjectionIsOrthographicInPixels) {
  const ShapeAppearance rect = ShapeFactory::rectangle(40.0, 20.0);
  addModel(rect, core::cvdata::Pose2DTranslation());
  setUpScene();
  boost::shared_ptr<core::State> s(mModels[0]->prototypeState().clone());
  // The translation is in pixels from the image centre (320, 240), so the rectangle's centre lands
  // on column 350, row 230.
  s->pose()->setData(math::Vector(std::vector<double>{30.0, -10.0}));
  mWarp.warpUpdate(*s, 0);
  GLScene::StateVector states{s};
  GLScene::ModelVector models{mModels[0]};
  std::vector<int> links{-1};
  mScene->setOpenGlProjection(states, models, mSensor, 0, links);
  const std::vector<double> m = projectionMatrix();
  // 0.1f widened to double is about 0.1000000015, not 0.1; the expected value uses the same
  // margin. As glOrtho gives m[10] = -2 / (f - n), the check below means a depth range of 2 *
  // rmax.
  const double rmax = rect.getCircumCircleRadius(0) + double(0.1f);
  // OpenGL keeps the matrix in single precision.
  EXPECT_NEAR(m[0], 1.0 / 320.0, 1e-9);
  EXPECT_NEAR(m[5], 1.0 / 240.0, 1e-9);
  EXPECT_NEAR(m[10], -1.0 / rmax, 1e-8);

  // The rectangle covers pixels (x + cx +- 20, y + cy +- 10), rows counted from the top.
  TestTarget target(*mScene);
  mScene->renderScene(states, models, GLScene::RENDER_FACES_CODED, 0, links);
  EXPECT_EQ(target.rgba(320 + 30, 240 - 10)[0], 0);  // face 0 ...
  // Face 0 is coded as zeros, the same as the first clear colour. Clearing to grey, which reads
  // back as 128, separates drawn pixels from untouched ones.
  glClearColor(0.5f, 0.5f, 0.5f, 0.5f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  mScene->renderScene(states, models, GLScene::RENDER_FACES_CODED, 0, links);
  // The rectangle spans columns 330 to 370 and rows 220 to 240. This probe at (331, 221) is one
  // pixel inside the upper left corner; the next two, at column 371 and row 241, are one pixel
  // outside.
  EXPECT_EQ(target.rgba(320 + 30 - 19, 240 - 10 - 9), cv::Vec4b(0, 0, 0, 0));  // ... inside
  EXPECT_EQ(target.rgba(320 + 30 + 21, 240 - 10)[0], 128);                     // outside
  EXPECT_EQ(target.rgba(320 + 30, 240 - 10 + 11)[0], 128);
}

TEST_F(GLSceneTest, ProjectionRefusesMismatchedInput) {
  addModel(ShapeFactory::box(0.1, 0.1, 0.1));
  addModel(ShapeFactory::rectangle(10.0, 10.0), core::cvdata::Pose2DTranslation());
  setUpScene();
  const RigidState rigid = place(0, {0, 0, 1}, {0, 0, 0});
  boost::shared_ptr<core::State> flat(mModels[1]->prototypeState().clone());
  mWarp.warpUpdate(*flat, 0);

  GLScene::StateVector two{rigid.state, flat};
  // One model for two states triggers the size check. The vector with both models passes that
  // check and reaches the next one, where a rigid pose meets an image-plane pose.
  GLScene::ModelVector one{mModels[0]};
  GLScene::ModelVector both{mModels[0], mModels[1]};
  std::vector<int> links2{-1, -1}, bad{-1, 1};
  struct Case {
    const GLScene::ModelVector* models;
    std::vector<int>* links;
    const char* message;
  };
  const Case cases[] = {
      {&one, &links2, "ERROR: state and object model vectors have different size!"},
      {&both, &links2, "ERROR: targets are of different pose classes!"},
  };
  for (const Case& c : cases) {
    try {
      mScene->setOpenGlProjection(two, *c.models, mSensor, 0, *c.links);
      ADD_FAILURE() << "no exception for " << c.message;
    } catch (const ModelProjectionException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // renderScene() checks its arguments itself and does not depend on setOpenGlProjection() having
  // refused them.
  EXPECT_THROW(mScene->renderScene(two, one, GLScene::RENDER_FACES, 0, links2), ModelProjectionException);
  // A link index beyond the pose's links, and too few link entries.
  GLScene::StateVector rigidOnly{rigid.state};
  GLScene::ModelVector rigidModel{mModels[0]};
  // A rigid pose has the single link 0, so index 1 is out of range; the empty vector lacks an
  // entry for the one target.
  std::vector<int> link1{1}, none;
  EXPECT_THROW(mScene->renderScene(rigidOnly, rigidModel, GLScene::RENDER_FACES, 0, link1), ModelProjectionException);
  EXPECT_THROW(mScene->renderScene(rigidOnly, rigidModel, GLScene::RENDER_FACES, 0, none), ModelProjectionException);
  (void)bad;
}

// Depth of the rendered faces against a ray cast through the pixel centres into the box.
TEST_F(GLSceneTest, FaceDepthMatchesRayCastIntoTheBox) {
  const double hx = 0.1, hy = 0.06, hz = 0.08;
  addModel(ShapeFactory::box(2 * hx, 2 * hy, 2 * hz));
  setUpScene();
  const RigidState s = place(0, {0.03, 0.02, 0.9}, {0.5, 0.4, -0.2});
  TestTarget target(*mScene);
  render({s}, GLScene::RENDER_FACES);

  cv::Matx33d R;
  cv::Rodrigues(s.r, R);
  // The camera centre in object coordinates: solving R * X + t = 0 gives X = -R^T * t. In this
  // frame the box is axis-aligned and the slab test applies.
  const cv::Vec3d origin = R.t() * (-s.t);
  // Read after render(), because the near and far planes that encode the depths were chosen there.
  std::vector<double> projection = projectionMatrix();
  const double identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  const GLint viewport[4] = {0, 0, kWidth, kHeight};
  int hits = 0, misses = 0;
  for (int y = 150; y < 330; y += 9) {
    for (int x = 220; x < 420; x += 9) {
      // Slab test along the ray through the pixel centre, the camera model's pixel position
      // (x, y); z of the camera-frame direction is 1, so the ray parameter is the depth.
      const cv::Vec3d dir = R.t() * cv::Vec3d((x - 320.0) / kFocal, (y - 240.0) / kFocal, 1.0);
      // Starting at 0 leaves out whatever lies behind the camera. Each axis then narrows the
      // interval, and tmin ends as the depth where the ray enters the box.
      double tmin = 0.0, tmax = std::numeric_limits<double>::infinity();
      const double half[3] = {hx, hy, hz};
      for (int a = 0; a < 3; ++a) {
        const double t1 = (-half[a] - origin[a]) / dir[a], t2 = (half[a] - origin[a]) / dir[a];
        tmin = std::max(tmin, std::min(t1, t2));
        tmax = std::min(tmax, std::max(t1, t2));
      }
      const float d = target.depthAt(x, y);
      if (tmin > tmax) {
        // A miss; pixels within one pixel of the outline may go either way.
        if (d < 1.0f) ++misses;
        continue;
      }
      ++hits;
      // Fatal on purpose: unprojecting the clear value 1.0 would return the far plane, not a point
      // on the box.
      ASSERT_LT(d, 1.0f) << x << "," << y;
      GLdouble ex, ey, ez;
      // Window coordinates put pixel centres at half integers, hence the 0.5 here and none in the
      // ray, where integer positions are centres. With the identity as model-view matrix the
      // result is in eye coordinates, looking along -z, so -ez is the camera depth.
      gluUnProject(x + 0.5, kHeight - 1 - y + 0.5, d, identity, projection.data(), viewport, &ex, &ey, &ez);
      EXPECT_NEAR(-ez, tmin, 2e-3) << x << "," << y;
    }
  }
  // Keeps the test from passing with hardly a comparison made; the grid has 20 rows of 23 columns,
  // 460 probes.
  EXPECT_GT(hits, 100);
  EXPECT_LE(misses, 3);
}

TEST_F(GLSceneTest, CodedFacesCarryTheFaceIndexInRedAndGreen) {
  // A 299-sided prism: faces 0..298 the sides, 299 the top, 300 the bottom (facing the camera).
  addModel(ShapeFactory::prism(0.1, 0.1, 299));
  // A second target in the same draw shows that the face index starts again at 0 for each object.
  addModel(ShapeFactory::box(0.1, 0.1, 0.1));
  setUpScene();
  TestTarget target(*mScene);
  const RigidState prism = place(0, {-0.15, 0.0, 1.0}, {0, 0, 0});
  const RigidState box = place(1, {0.15, 0.0, 1.0}, {0, 0, 0});
  GLScene::StateVector states{prism.state, box.state};
  GLScene::ModelVector models{mModels[0], mModels[1]};
  std::vector<int> links{-1, -1};
  mScene->setOpenGlProjection(states, models, mSensor, 0, links);
  mScene->renderScene(states, models, GLScene::RENDER_FACES_CODED, 0, links);
  // Without rotation the object's -z side is the one nearest the camera, so the middle of that
  // face is what shows at this pixel.
  const cv::Point2f p = project(prism, {cv::Point3f(0, 0, -0.05f)})[0];
  const cv::Point2f b = project(box, {cv::Point3f(0, 0, -0.05f)})[0];
  EXPECT_EQ(target.rgba(int(p.x), int(p.y)), cv::Vec4b(44, 1, 0, 0));  // 300 = 1 * 256 + 44
  EXPECT_EQ(target.rgba(int(b.x), int(b.y)), cv::Vec4b(5, 0, 0, 0));   // the box's -z face
}

TEST_F(GLSceneTest, OcclusionQueriesCountEachTargetsOwnSamples) {
  addModel(ShapeFactory::box(0.1, 0.1, 0.1));
  setUpScene();
  TestTarget target(*mScene);
  const RigidState left = place(0, {-0.2, 0.0, 1.0}, {0, 0, 0});
  // The two visible boxes stay apart on screen, at x / z of -0.2 and 0.1, so neither takes samples
  // from the other through the depth test.
  const RigidState right = place(0, {0.2, 0.0, 2.0}, {0, 0, 0});
  const RigidState behind = place(0, {0.0, 0.0, -1.0}, {0, 0, 0});
  GLuint queries[3];
  glGenQueriesARB(3, queries);
  // Without back faces every silhouette pixel of a convex box is drawn once.
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  // All three targets go through one call; query j receives the samples of target j alone.
  render({left, right, behind}, GLScene::RENDER_FACES, queries);
  glDisable(GL_CULL_FACE);
  GLuint samples[3];
  // GL_QUERY_RESULT_ARB waits until the count is available, so no polling is needed.
  for (int j = 0; j < 3; ++j) glGetQueryObjectuivARB(queries[j], GL_QUERY_RESULT_ARB, &samples[j]);
  glDeleteQueriesARB(3, queries);
  // Pixel centres sample the projected outline: the count is its area.
  auto area = [&](const RigidState& s) {
    std::vector<cv::Point3f> corners;
    for (const auto& p : mModels[0]->getShapeApp()->points())
      corners.emplace_back(float(p.point[0]), float(p.point[1]), float(p.point[2]));
    std::vector<cv::Point2f> hull;
    cv::convexHull(project(s, corners), hull);
    // The silhouette of a convex body is the convex hull of its projected corners, so this holds
    // for the box but not for a concave shape.
    return cv::contourArea(hull);
  };
  const double areaLeft = area(left), areaRight = area(right);
  EXPECT_NEAR(samples[0], areaLeft, 0.03 * areaLeft);
  // Twice the distance leaves roughly a quarter of the area, so pixels along the outline weigh
  // more and the tolerance is wider.
  EXPECT_NEAR(samples[1], areaRight, 0.05 * areaRight);
  EXPECT_EQ(samples[2], 0u);  // behind the camera
}

}  // namespace
}  // namespace test
}  // namespace zorvek

namespace zorvek {
namespace test {
namespace {

TEST_F(GLSceneTest, InitWithoutContextCreationBuildsNoLists) {
  addModel(ShapeFactory::box(0.1, 0.1, 0.1));
  // A scene of its own, separate from mScene, since the test needs one on which init() has not yet
  // run.
  GLScene scene(mModels);
  try {
    scene.getGlFbo("_ENFORCE_NEW_", 0);
    ADD_FAILURE() << "a framebuffer object before init()";
  } catch (const ModelProjectionException& e) {
    EXPECT_STREQ(e.what(), "GLScene::getGlFbo(): init() must run first");
  }
  // Has to be set before init(). The shader manager is still created, but no display lists are
  // built even though a model was passed in.
  scene.setParameter<bool>(GLScene::construct_InitGlContext, false);
  scene.init();
  EXPECT_EQ(scene.displayListTableSize(), 0u);
  ASSERT_NE(scene.getGlShaderMgr(), nullptr);
  // A second init keeps the manager (and what the modules registered in it).
  cvprocess::GlShaderMgr* manager = scene.getGlShaderMgr();
  scene.init();
  EXPECT_EQ(scene.getGlShaderMgr(), manager);
}

// Uses no fixture, so the display check in SetUp() does not apply. EXPECT_EXIT runs the lambda in
// a child process, where removing DISPLAY cannot affect the other tests.
TEST(GLSceneDeathTest, InitWithoutDisplayThrowsTheLibrarysException) {
  auto run = [] {
    unsetenv("DISPLAY");
    std::vector<models::ObjModel*> none;
    GLScene scene(none);
    try {
      scene.init();
    } catch (const ModelProjectionException& e) {
      // The exit code carries the outcome: 0 for the expected message, 2 for another message, 3
      // below when init() returns without throwing.
      std::exit(std::string(e.what()).find("DISPLAY is not set") != std::string::npos ? 0 : 2);
    }
    std::exit(3);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace test
}  // namespace zorvek

namespace zorvek {
namespace test {
namespace {

// The vertex attributes of the edge-feature list, captured by transform feedback.
struct EdgeVertex {
  // Receives the captured buffer as raw bytes, so the fields must keep the order and sizes of the
  // names passed to glTransformFeedbackVaryings(). They are 26 floats, 104 bytes per vertex,
  // without padding.
  float e1[4], vp[4], vq[4], nA[4], nB[4], kId[2], pos[4];
};

// Replays the list through a vertex shader that copies its inputs to outputs, and returns two
// entries per line in drawing order. maxVertices must cover the whole list: lines that do not fit
// are neither written nor counted, so the result would just be shorter.
std::vector<EdgeVertex> captureEdgeFeatures(GLScene& scene, unsigned list, size_t maxVertices) {
  cvprocess::GlShaderMgr& shaders = *scene.getGlShaderMgr();
  unsigned prog = 0;
  // The program is built when registerProgObj() returns true; otherwise the name it left in prog
  // is used directly, as for a second list captured from the same scene.
  if (shaders.registerProgObj("edgeFeatureCapture", prog)) {
    shaders.loadAndAttachShaderFromString(prog, GL_VERTEX_SHADER,
                                          "#version 130\n"
                                          "out vec4 e1, vp, vq, nA, nB, pos; out vec2 kId;\n"
                                          "void main() {\n"
                                          "  e1 = gl_MultiTexCoord1; vp = gl_MultiTexCoord2; vq = gl_MultiTexCoord3;\n"
                                          "  nA = gl_MultiTexCoord4; nB = gl_MultiTexCoord5; kId = gl_MultiTexCoord7.xy;\n"
                                          "  pos = gl_Vertex; gl_Position = vec4(0.0, 0.0, 0.0, 1.0);\n"
                                          "}\n");
    const char* names[] = {"e1", "vp", "vq", "nA", "nB", "kId", "pos"};
    // The choice of captured outputs takes effect at linking, so it must come before
    // linkProgram().
    glTransformFeedbackVaryings(prog, 7, names, GL_INTERLEAVED_ATTRIBS);
    shaders.linkProgram(prog);
  }
  GLuint buffer = 0;
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, buffer);
  glBufferData(GL_TRANSFORM_FEEDBACK_BUFFER, GLsizeiptr(maxVertices * sizeof(EdgeVertex)), nullptr, GL_STATIC_READ);
  glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, buffer);
  GLuint query = 0;
  glGenQueries(1, &query);
  glUseProgram(prog);
  // The shader gives each vertex the same position and just its outputs matter, so primitives are
  // dropped before rasterisation and no framebuffer is needed.
  glEnable(GL_RASTERIZER_DISCARD);
  glBeginQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN, query);
  // The list must draw line primitives; another primitive type is an OpenGL error while this mode
  // is active.
  glBeginTransformFeedback(GL_LINES);
  glCallList(list);
  glEndTransformFeedback();
  glEndQuery(GL_TRANSFORM_FEEDBACK_PRIMITIVES_WRITTEN);
  glDisable(GL_RASTERIZER_DISCARD);
  glUseProgram(0);
  GLuint lines = 0;
  glGetQueryObjectuiv(query, GL_QUERY_RESULT, &lines);
  // The query counts lines, not vertices: 12 box edges give 24 entries.
  std::vector<EdgeVertex> out(2 * lines);
  // Reads through the general transform feedback binding, so the buffer must stay bound until this
  // call is done.
  glGetBufferSubData(GL_TRANSFORM_FEEDBACK_BUFFER, 0, GLsizeiptr(out.size() * sizeof(EdgeVertex)), out.data());
  glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 0, 0);
  glDeleteBuffers(1, &buffer);
  glDeleteQueries(1, &query);
  return out;
}

cv::Vec3d v3(const float* p) { return cv::Vec3d(p[0], p[1], p[2]); }
cv::Vec3d v3(const math::Vector4& p) { return cv::Vec3d(p[0], p[1], p[2]); }

// Each box edge is a convex ridge between its two faces: vp lies on face A beside E0, vq on face B
// beside E0, nB is the other face's normal. Each rectangle edge is a boundary edge: vq = E0 and
// nB = 0.
TEST_F(GLSceneTest, EdgeFeatureListCarriesEachEdgesNeighbourhood) {
  const ShapeAppearance box = ShapeFactory::box(0.2, 0.1, 0.3);
  const ShapeAppearance rect = ShapeFactory::rectangle(0.2, 0.1);
  addModel(box);
  addModel(rect);
  setUpScene();

  const std::vector<EdgeVertex> boxLines =
      captureEdgeFeatures(*mScene, mScene->getDisplayList(box.getShapeId(), 0, GLScene::RENDER_EDGE_FEATURES), 64);
  ASSERT_EQ(boxLines.size(), 2 * box.edges().size());
  for (size_t i = 0; i < box.edges().size(); ++i) {
    const auto& edge = box.edges()[i];
    const cv::Vec3d a = v3(edge.point1), b = v3(edge.point2);
    std::vector<cv::Vec3d> normals;
    // The order matters: the first face listed for the edge is face A and the second is face B in
    // the checks below.
    for (const auto& ref : box.edgeReferredByFace(unsigned(i))) normals.push_back(v3(box.faces()[ref.first]->normal));
    for (int k = 0; k < 2; ++k) {
      const EdgeVertex& v = boxLines[2 * i + k];
      SCOPED_TRACE(testing::Message() << "edge " << i << " vertex " << k);
      // Both vertices of a line carry the same E0 and E1, so this 0 or 1 is what tells them apart.
      // The second component numbers the edges from 1, so edge 0 carries 1.
      EXPECT_EQ(v.kId[0], float(k));
      EXPECT_EQ(v.kId[1], float(i + 1));
      const cv::Vec3d e0 = v3(v.pos), e1 = v3(v.e1), nA = v3(v.nA), nB = v3(v.nB);
      EXPECT_LT(cv::norm(e0 - a), 1e-6);
      EXPECT_LT(cv::norm(e1 - b), 1e-6);
      EXPECT_LT(cv::norm(nA - normals[0]), 1e-6);
      EXPECT_LT(cv::norm(nB - normals[1]), 1e-6);
      const cv::Vec3d toVp = v3(v.vp) - e0, toVq = v3(v.vq) - e0;
      // On a box the neighbouring corner of face A lies along -nB, that of face B along -nA.
      EXPECT_LT(cv::norm(cv::normalize(toVp) + nB), 1e-6);
      EXPECT_LT(cv::norm(cv::normalize(toVq) + nA), 1e-6);
      // vp - E0 is perpendicular to nA and vq - E0 runs along -nA, so the product is minus the
      // length of vq - E0: with a side of 0.1 it is -0.1.
      EXPECT_LT((v3(v.vq) - v3(v.vp)).dot(nA), 0.0);  // convex: the shaders' ridge test
      EXPECT_EQ(v.nB[3], 0.0f);
    }
  }

  const std::vector<EdgeVertex> rectLines =
      captureEdgeFeatures(*mScene, mScene->getDisplayList(rect.getShapeId(), 0, GLScene::RENDER_EDGE_FEATURES), 16);
  // Four edges with two vertices each.
  ASSERT_EQ(rectLines.size(), 8u);
  for (const EdgeVertex& v : rectLines) {
    EXPECT_LT(cv::norm(v3(v.vq) - v3(v.pos)), 1e-6);
    EXPECT_EQ(v.vq[3], v.pos[3]);
    // The loop includes w, so a boundary edge is recognisable by an nB of four zeros.
    for (float c : v.nB) EXPECT_EQ(c, 0.0f);
    EXPECT_LT(cv::norm(v3(v.nA) - cv::Vec3d(0, 0, 1)), 1e-6);
  }
}

}  // namespace
}  // namespace test
}  // namespace zorvek
