/*
 * Flips a texture vertically with a framebuffer blit, without a shader. The constructor makes two
 * framebuffer objects that each apply() reuses, one to read the input and one to write the output.
 * apply() checks the textures, saves the caller's framebuffer bindings, attaches, blits and
 * restores the bindings.
 */
#include "zorvek/cvprocess/FlipV.h"

#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/cvprocess/GlFbo.h"

#include <GL/glew.h>

namespace zorvek {
namespace cvprocess {

FlipV::FlipV(core::cvdata::TextureGpu* input, core::cvdata::TextureGpu* output)
    : mInput(input), mOutput(output), mReadFbo(new GlFbo()), mDrawFbo(new GlFbo()) {}

FlipV::~FlipV() {}

// Both rectangles of the blit are w by h, so nothing is scaled; with h = 4, rows 0, 1, 2, 3 land
// on 3, 2, 1, 0.
void FlipV::apply() {
  if (mInput == nullptr || mOutput == nullptr) throw core::Exception("FlipV::apply(): input or output texture missing");
  // Ids are compared too, since two objects could name one texture, and a blit between overlapping
  // areas of the same image is undefined.
  if (mInput == mOutput || mInput->getTexId() == mOutput->getTexId())
    throw core::Exception("FlipV::apply(): input and output must be different textures");
  const int w = mInput->width(), h = mInput->height();
  if (mOutput->width() != w || mOutput->height() != h)
    throw core::Exception("FlipV::apply(): input and output textures differ in size");

  GLint drawFbo = 0, readFbo = 0;
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING_EXT, &drawFbo);
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING_EXT, &readFbo);

  glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, mReadFbo->getFboId());
  glFramebufferTexture2DEXT(GL_READ_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, mInput->getTexTargetType(),
                            mInput->getTexId(), 0);
  // Acts on the framebuffer bound for reading, so it must follow the bind above.
  glReadBuffer(GL_COLOR_ATTACHMENT0_EXT);
  glBindFramebufferEXT(GL_DRAW_FRAMEBUFFER_EXT, mDrawFbo->getFboId());
  glFramebufferTexture2DEXT(GL_DRAW_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, mOutput->getTexTargetType(),
                            mOutput->getTexId(), 0);
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  // Destination rows run from h down to 0: row r of the input lands on row h - 1 - r.
  glBlitFramebufferEXT(0, 0, w, h, 0, h, w, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);

  glBindFramebufferEXT(GL_READ_FRAMEBUFFER_EXT, static_cast<GLuint>(readFbo));
  glBindFramebufferEXT(GL_DRAW_FRAMEBUFFER_EXT, static_cast<GLuint>(drawFbo));
}

}  // namespace cvprocess
}  // namespace zorvek

