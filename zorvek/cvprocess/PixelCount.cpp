/*
 * Counts the bright pixels of a texture on the GPU and reads back only one small sum per tile.
 * apply() chooses a tile grid, draws one fragment per tile into the corner of the output texture,
 * reads those fragments through a second framebuffer and adds them up for getCount(). The
 * constructor already compiles the shader, so it needs a current context too.
 */
#include "zorvek/cvprocess/PixelCount.h"

#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/cvprocess/GlFbo.h"
#include "zorvek/cvprocess/GpuPass.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace zorvek {
namespace cvprocess {

namespace {
// Each fragment scans its own tile, cut off at the image edge. The count is split into 16-bit
// halves: 70000 is stored as 4464 in red and 1 in green.
const char* const kSource = R"(#version 130
#extension GL_ARB_texture_rectangle : enable
uniform sampler2DRect inputTex;
uniform ivec2 tileSize;
uniform ivec2 imageSize;
out uvec4 result;
void main() {
  ivec2 start = ivec2(gl_FragCoord.xy) * tileSize;
  ivec2 stop = min(start + tileSize, imageSize);
  uint n = 0u;
  for (int y = start.y; y < stop.y; ++y)
    for (int x = start.x; x < stop.x; ++x)
      if (texture2DRect(inputTex, vec2(x, y) + 0.5).r > 0.5) n++;
  result = uvec4(n & 65535u, n >> 16, 0u, 1u);
}
)";
}  // namespace

PixelCount::PixelCount()
    : mInput(nullptr), mOutput(nullptr), mMaxTiles(272), mCount(0), mPass(new GpuPass(kSource)), mReadFbo(new GlFbo()) {}

PixelCount::~PixelCount() = default;

void PixelCount::setMaxTiles(unsigned n) {
  if (n == 0) throw core::Exception("PixelCount::setMaxTiles(): at least one tile");
  mMaxTiles = n;
}

void PixelCount::apply() {
  if (mInput == nullptr || mOutput == nullptr) throw core::Exception("PixelCount::apply(): input or output texture missing");
  // For 640 x 480 and 272 tiles, tx = floor(sqrt(272 * 640 / 480)) = 19 and ty = 272 / 19 = 14,
  // giving tiles of 34 x 35 pixels.
  const int w = mInput->width(), h = mInput->height();
  // A grid of about the image's aspect with at most mMaxTiles tiles.
  int tx = static_cast<int>(std::floor(std::sqrt(static_cast<double>(mMaxTiles) * w / h)));
  tx = std::max(1, std::min({tx, w, static_cast<int>(mMaxTiles)}));
  int ty = std::max(1, std::min(h, static_cast<int>(mMaxTiles) / tx));
  const int sx = (w + tx - 1) / tx, sy = (h + ty - 1) / ty;
  // Rounding the tile size up can make the last tiles empty, so the grid is counted again: width
  // 10 with tx = 6 gives sx = 2 and only 5 columns.
  tx = (w + sx - 1) / sx;
  ty = (h + sy - 1) / sy;
  if (mOutput->width() < tx || mOutput->height() < ty)
    throw core::Exception("PixelCount::apply(): the output texture is smaller than the tile grid");

  mPass->begin();
  const unsigned prog = mPass->program();
  mPass->bindTexture("inputTex", 0, *mInput);
  glUniform2i(glGetUniformLocation(prog, "tileSize"), sx, sy);
  glUniform2i(glGetUniformLocation(prog, "imageSize"), w, h);
  mPass->draw(*mOutput, tx, ty);

  // Only the read binding is changed and put back; the draw binding was already restored by
  // draw().
  GLint readFbo = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING_EXT, &readFbo);
  glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, mReadFbo->getFboId());
  glFramebufferTexture2DEXT(GL_READ_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, mOutput->getTexTargetType(),
                            mOutput->getTexId(), 0);
  glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
  std::vector<GLuint> tiles(static_cast<size_t>(tx) * ty * 4, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, tx, ty, GL_RGBA_INTEGER_EXT, GL_UNSIGNED_INT, tiles.data());
  glFramebufferTexture2DEXT(GL_READ_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, mOutput->getTexTargetType(), 0, 0);
  glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, static_cast<GLuint>(readFbo));
  uint32_t sum = 0;
  // Four values per tile were read; the first two rebuild the count, as in 4464 + (1 << 16) =
  // 70000.
  for (size_t t = 0; t < tiles.size(); t += 4) sum += tiles[t] + (tiles[t + 1] << 16);
  mCount = sum;
}

}  // namespace cvprocess
}  // namespace zorvek
