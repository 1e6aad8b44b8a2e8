#ifndef ZORVEK_CVPROCESS_GLFBO_H
#define ZORVEK_CVPROCESS_GLFBO_H

#include <ostream>
#include <string>

namespace zorvek {
namespace cvprocess {

// One OpenGL framebuffer object (EXT framebuffer objects). Owns the framebuffer name, not the
// textures and renderbuffers attached to it. Needs a current OpenGL context on the calling
// thread (core::SystemManager); the constructor throws core::Exception without one.
class GlFbo {
public:
  GlFbo();
  virtual ~GlFbo();

  // Binds this framebuffer for drawing and reading.
  void bind();
  // Binds the window's framebuffer (framebuffer 0) again.
  static void disable();

  // Attaches level `level` of texture texId (target, for example GL_TEXTURE_2D or
  // GL_TEXTURE_RECTANGLE_ARB) at attachment (GL_COLOR_ATTACHMENT0_EXT + i,
  // GL_DEPTH_ATTACHMENT_EXT). Binds this framebuffer.
  void attachTexture(unsigned attachment, unsigned target, unsigned texId, int level = 0);
  // Attaches renderbuffer rb at attachment. Binds this framebuffer.
  void attachRenderBuffer(unsigned attachment, unsigned rb);
  // Removes whatever is attached at attachment / at every colour, depth and stencil attachment.
  // Bind this framebuffer.
  void unattach(unsigned attachment);
  void unattachAll();

  // Whether the framebuffer is complete; when not, writes the reason to out. Binds it.
  bool isValid(std::ostream& out);
  // Writes "OpenGL error <text> at <tag>" to std::cerr for every pending OpenGL error; false
  // when there was one.
  static bool checkGlErrors(const std::string& tag);

  unsigned getFboId() const { return mFboId; }

private:
  GlFbo(const GlFbo&) = delete;
  GlFbo& operator=(const GlFbo&) = delete;

  unsigned mFboId;
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
