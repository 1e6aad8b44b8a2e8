/*
 * Creates, shares and frees GLSL programs and framebuffer objects. A caller gets a program from
 * registerProgObj(), attaches compiled shaders to it from a string or a file, then calls
 * linkProgram(); these two steps also accept a program that was never registered, as GpuPass
 * passes one. Compile and link failures become exceptions that carry the driver's log. Attached
 * shaders are remembered until the destructor, which can delete OpenGL names only while a context
 * is current.
 */
#include "zorvek/cvprocess/GlShaderMgr.h"

#include "zorvek/core/util/Exception.h"
#include "zorvek/core/util/SystemManager.h"
#include "zorvek/cvprocess/GlFbo.h"

#include <GL/glew.h>

#include <fstream>
#include <sstream>

namespace zorvek {
namespace cvprocess {

namespace {

void requireContext(const char* operation) {
  if (!core::SystemManager::hasCurrentContext())
    throw core::Exception(std::string("GlShaderMgr::") + operation + ": no current OpenGL context");
}

}  // namespace

GlShaderMgr::GlShaderMgr() {}

GlShaderMgr::~GlShaderMgr() {
  if (!core::SystemManager::hasCurrentContext()) {
    // Without a context the names cannot be deleted; the framebuffer objects know that too.
    return;
  }
  // glDeleteProgram detaches the program's shaders, so the glDeleteShader calls after it can free
  // them; a shader still attached to another program is only flagged and goes when that program
  // does.
  for (auto& p : mPrograms) glDeleteProgram(p.second);
  for (unsigned s : mShaders) glDeleteShader(s);
}

GlFbo* GlShaderMgr::getGlFbo(const std::string& name, int index) {
  // The index is ignored for this name. The list holds pointers, so objects handed out earlier
  // keep their addresses when it grows.
  if (name == "_ENFORCE_NEW_") {
    mNewFbos.emplace_back(new GlFbo());
    return mNewFbos.back().get();
  }
  // operator[] inserts an empty slot first; if the GlFbo constructor throws, the slot stays null
  // and the next request tries again.
  std::unique_ptr<GlFbo>& slot = mFbos[std::make_pair(name, index)];
  if (!slot) slot.reset(new GlFbo());
  return slot.get();
}

bool GlShaderMgr::registerProgObj(const std::string& name, unsigned& prog) {
  auto it = mPrograms.find(name);
  if (it != mPrograms.end()) {
    prog = it->second;
    return false;
  }
  // Checked only now because finding an existing program makes no OpenGL call.
  requireContext("registerProgObj()");
  prog = glCreateProgram();
  mPrograms[name] = prog;
  return true;
}

unsigned GlShaderMgr::getProgObj(const std::string& name) const {
  auto it = mPrograms.find(name);
  return it == mPrograms.end() ? 0u : it->second;
}

void GlShaderMgr::loadAndAttachShaderFromString(unsigned prog, unsigned shaderType, const std::string& source) {
  requireContext("loadAndAttachShaderFromString()");
  const GLuint shader = glCreateShader(shaderType);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    // The reported length counts the terminating null and may be 0; a buffer of at least one byte
    // keeps &log[0] valid, and c_str() below cuts the text at the first null.
    std::string log(static_cast<size_t>(length > 0 ? length : 1), '\0');
    glGetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), nullptr, &log[0]);
    glDeleteShader(shader);
    throw core::Exception("GlShaderMgr::loadAndAttachShaderFromString(): the shader does not compile: " +
                          std::string(log.c_str()));
  }
  glAttachShader(prog, shader);
  mShaders.push_back(shader);
}

void GlShaderMgr::loadAndAttachShaderFromFile(unsigned prog, unsigned shaderType, const std::string& fileName) {
  std::ifstream in(fileName.c_str(), std::ios::binary);
  if (!in) throw core::Exception("GlShaderMgr::loadAndAttachShaderFromFile(): cannot read \"" + fileName + "\"");
  std::ostringstream text;
  text << in.rdbuf();
  loadAndAttachShaderFromString(prog, shaderType, text.str());
}

void GlShaderMgr::linkProgram(unsigned prog) {
  requireContext("linkProgram()");
  glLinkProgram(prog);
  GLint ok = GL_FALSE;
  glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint length = 0;
    glGetProgramiv(prog, GL_INFO_LOG_LENGTH, &length);
    std::string log(static_cast<size_t>(length > 0 ? length : 1), '\0');
    glGetProgramInfoLog(prog, static_cast<GLsizei>(log.size()), nullptr, &log[0]);
    throw core::Exception("GlShaderMgr::linkProgram(): the program does not link: " + std::string(log.c_str()));
  }
}

bool GlShaderMgr::checkGlErrors(const std::string& tag) { return GlFbo::checkGlErrors(tag); }

}  // namespace cvprocess
}  // namespace zorvek
