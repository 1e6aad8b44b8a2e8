/*
 * Writes the per-channel absolute difference of two textures into a third with a single GpuPass.
 * The textures may be set after construction, so apply() checks them on each call before it
 * touches OpenGL.
 */
#include "zorvek/cvprocess/Subtract.h"

#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/cvprocess/GpuPass.h"

namespace zorvek {
namespace cvprocess {

namespace {
// Rectangle textures are addressed in pixels, so gl_FragCoord.xy reads the same texel centre in
// both inputs. Without abs() a darker first input would give negative values.
const char* const kSource = R"(#version 120
#extension GL_ARB_texture_rectangle : enable
uniform sampler2DRect a;
uniform sampler2DRect b;
void main() {
  vec3 d = abs(texture2DRect(a, gl_FragCoord.xy).rgb - texture2DRect(b, gl_FragCoord.xy).rgb);
  gl_FragColor = vec4(d, 1.0);
}
)";
}  // namespace

Subtract::Subtract(core::cvdata::TextureGpu* a, core::cvdata::TextureGpu* b, core::cvdata::TextureGpu* output)
    : mA(a), mB(b), mOutput(output), mPass(new GpuPass(kSource)) {}

Subtract::~Subtract() = default;

void Subtract::apply() {
  if (mA == nullptr || mB == nullptr || mOutput == nullptr)
    throw core::Exception("Subtract::apply(): an input or the output texture is missing");
  const int w = mOutput->width(), h = mOutput->height();
  if (mA->width() != w || mA->height() != h || mB->width() != w || mB->height() != h)
    throw core::Exception("Subtract::apply(): the textures differ in size");
  mPass->begin();
  mPass->bindTexture("a", 0, *mA);
  mPass->bindTexture("b", 1, *mB);
  mPass->draw(*mOutput, w, h);
}

}  // namespace cvprocess
}  // namespace zorvek
