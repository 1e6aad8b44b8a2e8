/*
 * Evaluates a Gaussian mixture for each pixel in a fragment shader and writes the result as grey
 * into the output texture. The constructor checks the model against the shader's fixed array sizes
 * and builds the pass; both textures must be set before apply(). Each apply() flattens the model
 * into float arrays, loads them as uniforms after begin(), and draws at the output's size.
 */
#include "zorvek/cvprocess/ColorGMM.h"

#include "zorvek/core/cvdata/ColorGMM.h"
#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/cvprocess/GpuPass.h"

#include <GL/glew.h>

#include <string>
#include <vector>

namespace zorvek {
namespace cvprocess {

namespace {
// Must equal the array sizes and the loop bound written as 8 in the shader source.
const int kMaxComponents = 8;

const char* const kSource = R"(#version 120
#extension GL_ARB_texture_rectangle : enable
uniform sampler2DRect inputTex;
uniform int nComp;
uniform vec3 means[8];
uniform mat3 invCov[8];
uniform float coef[8];
uniform float threshold;
uniform int binaryOutput;
void main() {
  vec4 c = texture2DRect(inputTex, gl_FragCoord.xy);
  // The image's first channel is uploaded as blue.
  vec3 x = vec3(c.b, c.g, c.r) * 255.0;
  float p = 0.0;
  for (int k = 0; k < 8; ++k) {
    if (k >= nComp) break;
    vec3 d = x - means[k];
    p += coef[k] * exp(-0.5 * dot(d, invCov[k] * d));
  }
  float v = binaryOutput != 0 ? (p > threshold ? 1.0 : 0.0) : clamp(p, 0.0, 1.0);
  gl_FragColor = vec4(v, v, v, 1.0);
}
)";
}  // namespace

ColorGMM::ColorGMM(const core::cvdata::ColorGMM* model, const Param* param)
    : mModel(model), mParam(param ? *param : Param()), mInput(nullptr), mOutput(nullptr) {
  if (model == nullptr) throw core::Exception("cvprocess::ColorGMM::ColorGMM(): no colour model given");
  if (model->components() > static_cast<unsigned>(kMaxComponents) || model->dimension() > 3)
    throw core::Exception("cvprocess::ColorGMM::ColorGMM(): " + std::to_string(model->components()) +
                          " components of dimension " + std::to_string(model->dimension()) +
                          "; at most 8 components of at most 3 dimensions");
  // Built last, so that a rejected model throws before a pass is created.
  mPass.reset(new GpuPass(kSource));
}

// Defined here because the unique_ptr needs the complete GpuPass to delete it, and the header only
// declares that class.
ColorGMM::~ColorGMM() = default;

void ColorGMM::apply() {
  if (mInput == nullptr || mOutput == nullptr)
    throw core::Exception("cvprocess::ColorGMM::apply(): input or output texture missing");
  if (mInput->width() != mOutput->width() || mInput->height() != mOutput->height())
    throw core::Exception("cvprocess::ColorGMM::apply(): input and output textures differ in size");
  const unsigned n = mModel->components(), dim = mModel->dimension();
  // Sized for all 8 slots, as the uniform calls below upload whole arrays; nComp stops the shader
  // before the unused ones.
  std::vector<float> means(3 * kMaxComponents, 0.0f), inv(9 * kMaxComponents, 0.0f), coef(kMaxComponents, 0.0f);
  for (unsigned k = 0; k < n; ++k) {
    for (unsigned i = 0; i < dim; ++i) {
      means[3 * k + i] = static_cast<float>(mModel->mean(k)[i]);
      // Column-major; unused dimensions stay 0 and drop out of the quadratic form.
      for (unsigned j = 0; j < dim; ++j) inv[9 * k + 3 * j + i] = static_cast<float>(mModel->invCovariance(k)(i, j));
    }
    // The division is done once here, so the shader only multiplies: weight 0.5 and constant 4
    // give 0.125.
    coef[k] = static_cast<float>(mModel->weight(k) / mModel->constant(k));
  }
  mPass->begin();
  const unsigned prog = mPass->program();
  mPass->bindTexture("inputTex", 0, *mInput);
  glUniform1i(glGetUniformLocation(prog, "nComp"), static_cast<GLint>(n));
  glUniform3fv(glGetUniformLocation(prog, "means"), kMaxComponents, means.data());
  // No transposition by OpenGL: row 0, column 1 of component 1 is already at 9 + 3 + 0 = 12.
  glUniformMatrix3fv(glGetUniformLocation(prog, "invCov"), kMaxComponents, GL_FALSE, inv.data());
  glUniform1fv(glGetUniformLocation(prog, "coef"), kMaxComponents, coef.data());
  glUniform1f(glGetUniformLocation(prog, "threshold"), static_cast<float>(mModel->threshold()));
  glUniform1i(glGetUniformLocation(prog, "binaryOutput"), mParam.binaryOutput ? 1 : 0);
  mPass->draw(*mOutput, mOutput->width(), mOutput->height());
}

}  // namespace cvprocess
}  // namespace zorvek
