#include "modelprojection/GlFixtures.h"

#include "zorvek/core/cvdata/ShapeFactory.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/modelprojection/GLRenderer.h"
#include "zorvek/modelprojection/ModelProjectionException.h"

#include <GL/glew.h>

#include <opencv2/imgproc.hpp>

namespace zorvek {
namespace testgl {
namespace {

using core::cvdata::Image;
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

}  // namespace
}  // namespace testgl
}  // namespace zorvek
