/*
 * Runs a fragment shader once per pixel of an output texture by drawing one quad over the whole
 * viewport. The constructor compiles and links the program; a pass is then begin(), the uniforms
 * and bindTexture() calls, and draw(). Because draw() ends with no program bound, begin() is
 * needed again before the next pass.
 */
#include "zorvek/cvprocess/GpuPass.h"

#include "zorvek/core/cvdata/TextureGpu.h"
#include "zorvek/cvprocess/GlFbo.h"
#include "zorvek/cvprocess/GlShaderMgr.h"

#include <GL/glew.h>

namespace zorvek {
namespace cvprocess {

GpuPass::GpuPass(const std::string& fragmentSource) : mShaders(new GlShaderMgr()), mFbo(new GlFbo()), mProgram(0) {
  mProgram = glCreateProgram();
  mShaders->loadAndAttachShaderFromString(mProgram, GL_FRAGMENT_SHADER, fragmentSource);
  mShaders->linkProgram(mProgram);
}

GpuPass::~GpuPass() {
  // The program was created here and never registered with mShaders, which deletes only the
  // shader.
  if (mProgram != 0) glDeleteProgram(mProgram);
}

void GpuPass::begin() { glUseProgram(mProgram); }

void GpuPass::bindTexture(const char* name, int unit, const core::cvdata::TextureGpu& texture) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(texture.getTexTargetType(), texture.getTexId());
  // glUniform1i acts on the program in use, so begin() must come first; a name the program lacks
  // gives location -1, which OpenGL ignores.
  glUniform1i(glGetUniformLocation(mProgram, name), unit);
  glActiveTexture(GL_TEXTURE0);
}

void GpuPass::draw(core::cvdata::TextureGpu& output, int w, int h) {
  GLint fbo = 0, drawBuffer = 0, viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_FRAMEBUFFER_BINDING_EXT, &fbo);
  glGetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
  glGetIntegerv(GL_VIEWPORT, viewport);
  glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT);

  mFbo->bind();
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, output.getTexTargetType(), output.getTexId(),
                            0);
  glDrawBuffer(GL_COLOR_ATTACHMENT0_EXT);
  glViewport(0, 0, w, h);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_LIGHTING);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  // With both matrices at identity, corners at -1 and 1 span exactly the viewport, so each of the
  // w x h pixels gets one fragment.
  glBegin(GL_QUADS);
  glVertex2f(-1.0f, -1.0f);
  glVertex2f(1.0f, -1.0f);
  glVertex2f(1.0f, 1.0f);
  glVertex2f(-1.0f, 1.0f);
  glEnd();
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, GL_COLOR_ATTACHMENT0_EXT, output.getTexTargetType(), 0, 0);

  glUseProgram(0);
  glPopAttrib();
  glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, static_cast<GLuint>(fbo));
  // The draw buffer belongs to the bound framebuffer, so it is set only after the caller's binding
  // is back.
  glDrawBuffer(static_cast<GLenum>(drawBuffer));
  glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
}

}  // namespace cvprocess
}  // namespace zorvek
