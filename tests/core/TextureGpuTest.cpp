/*
 * Pixels are uploaded to OpenGL textures, read back and compared exactly with their source, for
 * whole images, copies and regions. The fixture makes a context before each of its tests, since a
 * texture cannot be created without one. Mismatched sizes and unsupported formats must throw
 * before any pixels move. The final suite works without the fixture and checks, in child
 * processes, the messages given when the display or context is missing.
 */
#include "support/GlTest.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/core/util/SystemManager.h"

#include <GL/glew.h>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace zorvek {
namespace core {
namespace {

using cvdata::Image;
using cvdata::TextureGpu;

class TextureGpuTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The display check has to come first, because initOpenGLContext throws when DISPLAY is not
    // set.
    ZORVEK_SKIP_WITHOUT_DISPLAY();
    SystemManager::instance()->initOpenGLContext(640, 480, 0, 0, "GLSceneMainWindow", false);
  }
  // The channels argument is a code and not a count: 0 gives a grey image and 2 one with three
  // channels.
  static Image randomImage(int w, int h, int channels) {
    Image img(w, h, channels, 8);
    // The matrix shares the image's pixels, so filling m fills img. The upper bound of randu is
    // exclusive, giving values from 0 to 255.
    cv::Mat m = img.mat();
    cv::randu(m, 0, 256);
    return img;
  }
};

TEST_F(TextureGpuTest, ImagesComeBackAsTheyWentIn) {
  // Odd widths exercise the images' padded rows.
  const Image colour = randomImage(37, 21, 2);
  // A row has 37 * 3 = 111 bytes, no multiple of OpenGL's default row alignment of four, so a
  // wrong row length would shift the pixels from one row to the next.
  TextureGpu texture(colour, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
  EXPECT_EQ(texture.width(), 37);
  EXPECT_EQ(texture.height(), 21);
  EXPECT_TRUE(glIsTexture(texture.getTexId()));
  EXPECT_EQ(texture.getTexTargetType(), unsigned(GL_TEXTURE_RECTANGLE_ARB));

  Image back;
  // An empty image is allocated by readBack with the texture's size and three channels; an image
  // that already has pixels keeps its own format, as the grey one below does.
  texture.readBack(back);
  ASSERT_EQ(back.nChannels(), 3);
  EXPECT_EQ(cv::norm(back.mat(), colour.mat(), cv::NORM_INF), 0.0);

  // Grey images receive the red component (OpenCV's third channel).
  Image grey(37, 21, 0, 8);
  texture.readBack(grey);
  cv::Mat red;
  cv::extractChannel(colour.mat(), red, 2);
  EXPECT_EQ(cv::norm(grey.mat(), red, cv::NORM_INF), 0.0);

  // The copy holds the same pixels in a texture of its own.
  TextureGpu copy(texture);
  EXPECT_NE(copy.getTexId(), texture.getTexId());
  Image copied;
  copy.readBack(copied);
  EXPECT_EQ(cv::norm(copied.mat(), colour.mat(), cv::NORM_INF), 0.0);

  // A grey image loaded into a colour texture fills all three channels.
  const Image g = randomImage(37, 21, 0);
  texture.load(g);
  texture.readBack(back);
  std::vector<cv::Mat> planes;
  cv::split(back.mat(), planes);
  for (const cv::Mat& p : planes) EXPECT_EQ(cv::norm(p, g.mat(), cv::NORM_INF), 0.0);
}

TEST_F(TextureGpuTest, RegionReadBackWidensToWholePixelsAndKeepsTheRest) {
  const Image colour = randomImage(40, 30, 2);
  TextureGpu texture(colour, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
  Image out(40, 30, 2, 8);
  out.mat().setTo(cv::Scalar(7, 7, 7));
  // The edges are rounded outwards: x runs from 10.5 to 15.5 and becomes 10 up to 16, y from 4.2
  // to 7.2 becomes 4 up to 8, hence the 6 by 4 region.
  texture.readBack(out, 10.5, 4.2, 5.0, 3.0);  // pixels x 10..15, y 4..7
  const cv::Rect region(10, 4, 6, 4);
  EXPECT_EQ(cv::norm(out.mat()(region), colour.mat()(region), cv::NORM_INF), 0.0);
  cv::Mat rest = out.mat().clone();
  // Once the region is painted over with the fill value, any entry other than 7 was written
  // outside it. The reshape to one channel is needed because countNonZero rejects multi-channel
  // input.
  rest(region).setTo(cv::Scalar(7, 7, 7));
  EXPECT_EQ(cv::countNonZero(rest.reshape(1) != 7), 0);
  // A region partly outside is clipped; one wholly outside reads nothing.
  texture.readBack(out, 35.0, -5.0, 20.0, 10.0);
  // x from 35 to 55 is cut at the width of 40 and y from -5 to 5 at 0, leaving 5 by 5 pixels.
  EXPECT_EQ(cv::norm(out.mat()(cv::Rect(35, 0, 5, 5)), colour.mat()(cv::Rect(35, 0, 5, 5)), cv::NORM_INF), 0.0);
  EXPECT_NO_THROW(texture.readBack(out, 100.0, 100.0, 5.0, 5.0));
}

TEST_F(TextureGpuTest, FormatsAndSizesAreChecked) {
  struct Case {
    int channels, bits;
    unsigned format, type;
  };
  // The channel code decides the format and the bit depth the data type; -16 stands for signed
  // 16-bit values and 32 for floats.
  const Case cases[] = {{0, 8, GL_LUMINANCE, GL_UNSIGNED_BYTE},
                        {2, 8, GL_BGR, GL_UNSIGNED_BYTE},
                        {0, -16, GL_LUMINANCE, GL_SHORT},
                        {2, 32, GL_BGR, GL_FLOAT}};
  for (const Case& c : cases) {
    const Image img(4, 4, c.channels, c.bits);
    EXPECT_EQ(TextureGpu::getTexChannelSeqByGivenImage(img), c.format);
    EXPECT_EQ(TextureGpu::getTexDataTypeByGivenImage(img), c.type);
  }
  EXPECT_THROW(TextureGpu::getTexDataTypeByGivenImage(Image(4, 4, 0, 64)), Exception);
  EXPECT_THROW(TextureGpu::getTexChannelSeqByGivenImage(Image()), Exception);
  EXPECT_THROW(TextureGpu(0, 4, GL_UNSIGNED_BYTE, GL_RGB, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB), Exception);

  TextureGpu texture(8, 6, GL_UNSIGNED_BYTE, GL_RGB, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB);
  // Swapping the sides keeps the pixel count at 48, so a check of the total alone would not catch
  // this.
  Image wrong(6, 8, 2, 8);
  EXPECT_THROW(texture.load(wrong), Exception);
  EXPECT_THROW(texture.readBack(wrong), Exception);
  Image empty;
  texture.readBack(empty);
  EXPECT_EQ(empty.width(), 8);
  EXPECT_EQ(empty.nChannels(), 3);
}

// The missing-context cases run in a fresh process, where no context exists yet.
TEST(SystemManagerDeathTest, MissingDisplayOrContextIsAClearError) {
  // GoogleTest runs suites whose names end in DeathTest first, so the fixture has not yet made a
  // context in this process. The exit code carries the result out of the child: 0 for the expected
  // message, 2 for another message, 3 for no exception.
  auto expectMessage = [](const char* fragment, void (*call)()) {
    try {
      call();
    } catch (const Exception& e) {
      if (std::string(e.what()).find(fragment) != std::string::npos) std::exit(0);
      std::cerr << "wrong message: " << e.what() << std::endl;
      std::exit(2);
    }
    std::exit(3);
  };
  EXPECT_EXIT(expectMessage("no current OpenGL context",
                            [] { TextureGpu t(4, 4, GL_UNSIGNED_BYTE, GL_RGB, GL_RGB8, GL_TEXTURE_RECTANGLE_ARB); }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(expectMessage("DISPLAY is not set",
                            [] {
                              // The environment changes in the child process alone, so later tests
                              // still see the real DISPLAY.
                              unsetenv("DISPLAY");
                              SystemManager::instance()->initOpenGLContext(64, 64, 0, 0, "GLSceneMainWindow", true);
                            }),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(expectMessage("cannot open the X display",
                            [] {
                              // The variable is set here, so the call gets past the previous
                              // case's check and fails on opening the display.
                              setenv("DISPLAY", ":4093", 1);
                              SystemManager::instance()->initOpenGLContext(64, 64, 0, 0, "GLSceneMainWindow", true);
                            }),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace core
}  // namespace zorvek
