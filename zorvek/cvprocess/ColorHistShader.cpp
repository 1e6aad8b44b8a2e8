/*
 * Counts a colour histogram on the GPU by drawing one row of fragments, each of which scans the
 * whole region and counts the samples of its own bin. The calls go in the order setInputs(),
 * prepare(), setRegion(), run() and copyHistoFromGPU(), which reads the row back and normalises
 * it. run() binds no input textures itself and relies on those bound by prepare(). Bin counts and
 * frame size stay fixed after construction, while region, hue range and textures may change
 * between runs.
 */
#include "zorvek/cvprocess/ColorHistShader.h"

#include "zorvek/core/cvdata/ColourHist2d.h"
#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/cvprocess/GlFbo.h"
#include "zorvek/cvprocess/GpuPass.h"

#include <GL/glew.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zorvek {
namespace cvprocess {

namespace {
// gl_FragCoord.x is b + 0.5 in column b, so the cast yields the bin number. The 0.5 added to p
// addresses texel centres; the one added to the colour rounds it back to its 8-bit value. With 16,
// 16 and 8 bins and ranges of 256, the colour (200, 100, 50) gives i = (12, 6, 1) and bin (12 * 16
// + 6) * 8 + 1 = 1585. The min keeps values at or above their range in the last bin.
const char* const kSource = R"(#version 120
#extension GL_ARB_texture_rectangle : enable
uniform sampler2DRect inputTex;
uniform sampler2DRect maskTex;
uniform int useMask;
uniform ivec3 bins;
uniform vec3 ranges;
uniform ivec4 region;
uniform ivec2 sampleStep;
void main() {
  int b = int(gl_FragCoord.x);
  float n = 0.0;
  for (int y = region.y; y < region.w; y += sampleStep.y) {
    for (int x = region.x; x < region.z; x += sampleStep.x) {
      vec2 p = vec2(x, y) + 0.5;
      if (useMask != 0 && texture2DRect(maskTex, p).r < 0.5) continue;
      // The image's first channel is uploaded as blue.
      vec3 v = floor(texture2DRect(inputTex, p).bgr * 255.0 + 0.5);
      vec3 i = min(floor(v * vec3(bins) / ranges), vec3(bins) - 1.0);
      int bin = (int(i.x) * bins.y + int(i.y)) * bins.z + int(i.z);
      if (bin == b) n += 1.0;
    }
  }
  gl_FragColor = vec4(n, 0.0, 0.0, 1.0);
}
)";
}  // namespace

// The region starts empty, so a run() before setRegion() counts nothing.
ColorHistShader::ColorHistShader(const Param* param, const core::cvdata::Image& image)
    : mParam(param ? *param : Param()), mHueRange(256), mRegion{0, 0, 0, 0}, mInput(nullptr), mMask(nullptr),
      mOutput(nullptr) {
  const unsigned B = mParam.binsC1 * mParam.binsC2 * mParam.binsC3;
  if (B == 0 || mParam.sampleStepX == 0 || mParam.sampleStepY == 0)
    throw core::Exception("ColorHistShader::ColorHistShader(): bin counts and sample steps must be positive");
  // All bins lie side by side in one row: the default 16 * 16 * 8 = 2048 bins need a frame at
  // least 2048 pixels wide.
  if (B > mParam.width) {
    throw core::Exception("ColorHistShader::ColorHistShader(): " + std::to_string(B) + " bins for an image " +
                          std::to_string(mParam.width) + " wide; at most one bin per column");
  }
  if (static_cast<unsigned>(image.width()) != mParam.width || static_cast<unsigned>(image.height()) != mParam.height)
    throw core::Exception("ColorHistShader::ColorHistShader(): the image does not have the size of the settings");
  mPass.reset(new GpuPass(kSource));
  mFbo.reset(new GlFbo());
}

ColorHistShader::~ColorHistShader() = default;

void ColorHistShader::setInputs(core::cvdata::TextureGpu* input, core::cvdata::TextureGpu* mask,
                                core::cvdata::TextureGpu* output) {
  mInput = input;
  mMask = mask;
  mOutput = output;
}

void ColorHistShader::prepare() {
  if (mInput == nullptr || mOutput == nullptr || (mParam.useMask && mMask == nullptr))
    throw core::Exception("ColorHistShader::prepare(): input, mask or output texture missing");
  mPass->begin();
  mPass->bindTexture("inputTex", 0, *mInput);
  // The sampler gets a texture even without a mask. The input stands in for it, and the shader
  // does not read it because useMask is 0 in that case.
  mPass->bindTexture("maskTex", 1, mMask ? *mMask : *mInput);
}

// Stored as given. The shader sees the four values as region.x, y, z and w: start column, start
// row, end column, end row.
void ColorHistShader::setRegion(int x1, int y1, int x2, int y2) {
  mRegion[0] = x1;
  mRegion[1] = y1;
  mRegion[2] = x2;
  mRegion[3] = y2;
}

// A new output texture is used by the next run() directly, but a new input or mask must first be
// bound by prepare().
void ColorHistShader::run() {
  if (mInput == nullptr || mOutput == nullptr) throw core::Exception("ColorHistShader::run(): textures missing");
  const unsigned prog = mPass->program();
  const int w = static_cast<int>(mParam.width), h = static_cast<int>(mParam.height);
  mPass->begin();
  glUniform1i(glGetUniformLocation(prog, "useMask"), mParam.useMask ? 1 : 0);
  glUniform3i(glGetUniformLocation(prog, "bins"), mParam.binsC1, mParam.binsC2, mParam.binsC3);
  glUniform3f(glGetUniformLocation(prog, "ranges"), static_cast<float>(mHueRange), 256.0f, 256.0f);
  // Clipping keeps the shader's lookups inside the frame. A region wholly outside ends no later
  // than it starts, so the loops do not run and each bin is 0.
  glUniform4i(glGetUniformLocation(prog, "region"), std::max(mRegion[0], 0), std::max(mRegion[1], 0),
              std::min(mRegion[2], w), std::min(mRegion[3], h));
  glUniform2i(glGetUniformLocation(prog, "sampleStep"), mParam.sampleStepX, mParam.sampleStepY);
  mPass->draw(*mOutput, static_cast<int>(mParam.binsC1 * mParam.binsC2 * mParam.binsC3), 1);
}

void ColorHistShader::copyHistoFromGPU(core::cvdata::ColourHist2d& hist) {
  const unsigned B = mParam.binsC1 * mParam.binsC2 * mParam.binsC3;
  // The copy below goes by flat bin number, so hist needs the same bins per channel as the
  // settings, not just the same total.
  if (hist.size() != B) {
    throw core::Exception("ColorHistShader::copyHistoFromGPU(): the histogram has " + std::to_string(hist.size()) +
                          " bins, the settings " + std::to_string(B));
  }
  // The caller's read framebuffer is remembered here and bound again after the read.
  GLint readFbo = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING_EXT, &readFbo);
  glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, mFbo->getFboId());
  glFramebufferTexture2DEXT(GL_READ_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, mOutput->getTexTargetType(),
                            mOutput->getTexId(), 0);
  glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
  std::vector<float> row(B, 0.0f);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // Reads the red component of row 0, one float per bin, just as run() drew it. The call returns
  // once the data is in row, so no separate wait for the GPU is needed.
  glReadPixels(0, 0, static_cast<GLsizei>(B), 1, GL_RED, GL_FLOAT, row.data());
  // Detached so that the framebuffer keeps no reference to a texture it does not own.
  glFramebufferTexture2DEXT(GL_READ_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, mOutput->getTexTargetType(), 0, 0);
  glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, static_cast<GLuint>(readFbo));
  for (unsigned b = 0; b < B; ++b) hist[b] = row[b];
  hist.normalise();
}

}  // namespace cvprocess
}  // namespace zorvek
