#ifndef ZORVEK_CVPROCESS_GPUPASS_H
#define ZORVEK_CVPROCESS_GPUPASS_H

#include <memory>
#include <string>

namespace zorvek {
namespace core {
namespace cvdata {
class TextureGpu;
}
}  // namespace core

namespace cvprocess {

class GlFbo;
class GlShaderMgr;

// One full-texture fragment pass: a program of one fragment shader drawn over a w x h viewport
// into a texture (colour attachment 0 of a framebuffer of its own), fragment (x, y) at the
// pixel centre gl_FragCoord.xy. Restores the framebuffer binding, the draw buffer, the
// viewport, the matrices and the program. Needs the current OpenGL context.
class GpuPass {
public:
  // Compiles and links the fragment shader (core::Exception with the log when it fails).
  explicit GpuPass(const std::string& fragmentSource);
  ~GpuPass();
  GpuPass(const GpuPass&) = delete;
  GpuPass& operator=(const GpuPass&) = delete;

  unsigned program() const { return mProgram; }
  // Binds the program (uniforms may be set after this), draws into output over w x h.
  void begin();
  void draw(core::cvdata::TextureGpu& output, int w, int h);

  // Binds texture to unit and the sampler uniform name to it (program bound).
  void bindTexture(const char* name, int unit, const core::cvdata::TextureGpu& texture);

private:
  std::unique_ptr<GlShaderMgr> mShaders;
  std::unique_ptr<GlFbo> mFbo;
  unsigned mProgram;
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
