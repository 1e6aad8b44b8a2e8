/*
 * Exercises the OpenGL filter classes on a live context: a vertical flip compared with cv::flip,
 * the registry of programs and framebuffers by name, and the completeness check of a framebuffer.
 * The fixture requests the context before each test, or skips the test if there is no display. The
 * framebuffer binding is state of the context, so the tests that bind one release it with
 * GlFbo::disable.
 */
#include "support/GlTest.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/core/util/SystemManager.h"
#include "zorvek/cvprocess/FlipV.h"
#include "zorvek/cvprocess/GlFbo.h"
#include "zorvek/cvprocess/GpuStdShaders.h"

#include <GL/glew.h>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <sstream>

namespace zorvek {
namespace cvprocess {
namespace {

using core::cvdata::Image;
using core::cvdata::TextureGpu;

class GpuFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    ZORVEK_SKIP_WITHOUT_DISPLAY();
    core::SystemManager::instance()->initOpenGLContext(640, 480, 0, 0, "GLSceneMainWindow", false);
  }
};

TEST_F(GpuFilterTest, FlipVMatchesOpenCvFlipAndKeepsTheBinding) {
  // Rows of 33 three-byte pixels take 99 bytes, no multiple of GL's default alignment of 4, so a
  // mistake in row padding on upload or read-back would show.
  Image in(33, 17, 2, 8);
  cv::Mat m = in.mat();
  cv::randu(m, 0, 256);
  TextureGpu a(in, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
  TextureGpu b(33, 17, GL_UNSIGNED_BYTE, GL_RGB, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
  GpuStdShaders shaders;
  // Bound before the filter runs, so that the query after apply can tell whether the filter put
  // the caller's binding back.
  GlFbo* callerFbo = shaders.getGlFbo("caller", 0);
  callerFbo->bind();
  FlipV flip(&a, &b);
  flip.apply();
  GLint bound = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &bound);
  EXPECT_EQ(unsigned(bound), callerFbo->getFboId());
  GlFbo::disable();
  Image out;
  b.readBack(out);
  cv::Mat expected;
  cv::flip(in.mat(), expected, 0);
  EXPECT_EQ(cv::norm(out.mat(), expected, cv::NORM_INF), 0.0);

  // An output of another size is refused, and so is the input itself as output: sampling a texture
  // while rendering to it gives undefined results in GL.
  TextureGpu small(10, 10, GL_UNSIGNED_BYTE, GL_RGB, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
  flip.setOutputTexture(&small);
  EXPECT_THROW(flip.apply(), core::Exception);
  flip.setOutputTexture(&a);
  EXPECT_THROW(flip.apply(), core::Exception);
}

TEST_F(GpuFilterTest, ShaderManagerRegistersProgramsAndFramebuffersByName) {
  GpuStdShaders shaders(false);
  // Name and index together identify a framebuffer, while the name _ENFORCE_NEW_ gives a different
  // one on each of the two calls.
  EXPECT_EQ(shaders.getGlFbo("a", 0), shaders.getGlFbo("a", 0));
  EXPECT_NE(shaders.getGlFbo("a", 0), shaders.getGlFbo("a", 1));
  EXPECT_NE(shaders.getGlFbo("_ENFORCE_NEW_", 0), shaders.getGlFbo("_ENFORCE_NEW_", 0));

  // The result tells whether the program was newly made; a repeated name yields false and the
  // existing id. An unknown name gives 0, which is no valid program id in GL.
  unsigned prog = 0, again = 0;
  EXPECT_TRUE(shaders.registerProgObj("copy", prog));
  EXPECT_FALSE(shaders.registerProgObj("copy", again));
  EXPECT_EQ(prog, again);
  EXPECT_EQ(shaders.getProgObj("copy"), prog);
  EXPECT_EQ(shaders.getProgObj("none"), 0u);
  shaders.loadAndAttachShaderFromString(prog, GL_FRAGMENT_SHADER,
                                        "#version 120\nvoid main() { gl_FragColor = vec4(1.0); }\n");
  EXPECT_NO_THROW(shaders.linkProgram(prog));
  EXPECT_TRUE(glIsProgram(prog));

  try {
    // The message is checked as well, so that an exception with another cause does not pass for
    // the compile error.
    shaders.loadAndAttachShaderFromString(prog, GL_FRAGMENT_SHADER, "void main() { undeclared = 1; }");
    ADD_FAILURE() << "no exception";
  } catch (const core::Exception& e) {
    EXPECT_NE(std::string(e.what()).find("does not compile"), std::string::npos) << e.what();
  }
  EXPECT_THROW(shaders.loadAndAttachShaderFromFile(prog, GL_VERTEX_SHADER, "/nonexistent/stage.vert"),
               core::Exception);
  EXPECT_TRUE(GlShaderMgr::checkGlErrors("after the manager test"));
}

TEST_F(GpuFilterTest, FramebufferReportsWhyItIsIncomplete) {
  GlFbo fbo;
  std::ostringstream why;
  EXPECT_FALSE(fbo.isValid(why));
  EXPECT_NE(why.str().find("no attachment"), std::string::npos) << why.str();
  TextureGpu colour(16, 16, GL_UNSIGNED_BYTE, GL_RGB, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
  fbo.attachTexture(GL_COLOR_ATTACHMENT0_EXT, colour.getTexTargetType(), colour.getTexId());
  // A draw or read buffer that names an empty attachment makes an EXT framebuffer incomplete, so
  // both are pointed at the one in use.
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
  EXPECT_TRUE(fbo.isValid(why));
  fbo.unattachAll();
  EXPECT_FALSE(fbo.isValid(why));
  GlFbo::disable();
}

}  // namespace
}  // namespace cvprocess
}  // namespace zorvek
