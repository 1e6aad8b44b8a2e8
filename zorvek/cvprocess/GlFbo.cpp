/*
 * Wraps one OpenGL framebuffer object, created in the constructor and deleted in the destructor.
 * The methods that attach, detach or validate bind it first and leave it bound, so a caller that
 * needs its earlier binding must save and restore it. Validity problems go to the caller's stream,
 * OpenGL errors to standard error.
 */
#include "zorvek/cvprocess/GlFbo.h"

#include "zorvek/core/util/Exception.h"
#include "zorvek/core/util/SystemManager.h"

#include <GL/glew.h>
#include <GL/glu.h>

#include <iostream>

namespace zorvek {
namespace cvprocess {

GlFbo::GlFbo() : mFboId(0) {
  if (!core::SystemManager::hasCurrentContext())
    throw core::Exception("GlFbo::GlFbo(): no current OpenGL context");
  glGenFramebuffersEXT(1, &mFboId);
}

GlFbo::~GlFbo() {
  // No OpenGL call is possible without a current context, so the deletion is then skipped.
  if (mFboId != 0 && core::SystemManager::hasCurrentContext()) glDeleteFramebuffersEXT(1, &mFboId);
}

void GlFbo::bind() { glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, mFboId); }

void GlFbo::disable() { glBindFramebufferEXT(GL_FRAMEBUFFER_EXT, 0); }

void GlFbo::attachTexture(unsigned attachment, unsigned target, unsigned texId, int level) {
  bind();
  glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, attachment, target, texId, level);
}

void GlFbo::attachRenderBuffer(unsigned attachment, unsigned rb) {
  bind();
  glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, attachment, GL_RENDERBUFFER_EXT, rb);
}

// The kind of attachment decides which call removes it; an empty point reports GL_NONE and is left
// alone. OpenGL ignores the target when the texture is 0, so GL_TEXTURE_2D serves for rectangle
// textures as well.
void GlFbo::unattach(unsigned attachment) {
  bind();
  GLint type = GL_NONE;
  glGetFramebufferAttachmentParameterivEXT(GL_FRAMEBUFFER_EXT, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE_EXT,
                                           &type);
  if (type == GL_RENDERBUFFER_EXT)
    glFramebufferRenderbufferEXT(GL_FRAMEBUFFER_EXT, attachment, GL_RENDERBUFFER_EXT, 0);
  else if (type == GL_TEXTURE)
    glFramebufferTexture2DEXT(GL_FRAMEBUFFER_EXT, attachment, GL_TEXTURE_2D, 0, 0);
}

void GlFbo::unattachAll() {
  GLint colours = 0;
  glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS_EXT, &colours);
  // The colour attachment constants are consecutive, so adding i gives the i-th point.
  for (GLint i = 0; i < colours; ++i) unattach(GL_COLOR_ATTACHMENT0_EXT + static_cast<unsigned>(i));
  unattach(GL_DEPTH_ATTACHMENT_EXT);
  unattach(GL_STENCIL_ATTACHMENT_EXT);
}

// Completeness depends on what is attached at the moment, so call this after attaching. A false
// result comes with one line in out.
bool GlFbo::isValid(std::ostream& out) {
  bind();
  const GLenum status = glCheckFramebufferStatusEXT(GL_FRAMEBUFFER_EXT);
  switch (status) {
    case GL_FRAMEBUFFER_COMPLETE_EXT: return true;
    case GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT_EXT: out << "GlFbo: incomplete attachment" << std::endl; break;
    case GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT_EXT: out << "GlFbo: no attachment" << std::endl; break;
    case GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS_EXT: out << "GlFbo: attachments differ in size" << std::endl; break;
    case GL_FRAMEBUFFER_INCOMPLETE_FORMATS_EXT: out << "GlFbo: attachments differ in format" << std::endl; break;
    case GL_FRAMEBUFFER_INCOMPLETE_DRAW_BUFFER_EXT: out << "GlFbo: draw buffer without attachment" << std::endl; break;
    case GL_FRAMEBUFFER_INCOMPLETE_READ_BUFFER_EXT: out << "GlFbo: read buffer without attachment" << std::endl; break;
    case GL_FRAMEBUFFER_UNSUPPORTED_EXT: out << "GlFbo: unsupported combination of formats" << std::endl; break;
    // The stream is set back to decimal, or the caller's later numbers would print in hexadecimal.
    default: out << "GlFbo: framebuffer status 0x" << std::hex << status << std::dec << std::endl; break;
  }
  return false;
}

// OpenGL may hold several error flags and glGetError() returns and clears one at a time, hence the
// loop. A reported error can stem from an earlier call than those next to tag, as flags stay set
// until they are read.
bool GlFbo::checkGlErrors(const std::string& tag) {
  bool clean = true;
  for (GLenum e = glGetError(); e != GL_NO_ERROR; e = glGetError()) {
    std::cerr << "OpenGL error " << reinterpret_cast<const char*>(gluErrorString(e)) << " at " << tag << std::endl;
    clean = false;
  }
  return clean;
}

}  // namespace cvprocess
}  // namespace zorvek
