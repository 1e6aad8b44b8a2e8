#ifndef ZORVEK_CVPROCESS_GLSHADERMGR_H
#define ZORVEK_CVPROCESS_GLSHADERMGR_H

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zorvek {
namespace cvprocess {

class GlFbo;

// Registry of the GLSL programs and framebuffer objects that the GPU modules share, by name.
// Owns every program and framebuffer object it hands out (deleted by the destructor while a
// context is current). Needs a current OpenGL context on the calling thread; operations that
// create GPU objects throw core::Exception without one. Single thread.
class GlShaderMgr {
public:
  GlShaderMgr();
  virtual ~GlShaderMgr();

  // The framebuffer object registered under (name, index), created on first request; the name
  // "_ENFORCE_NEW_" gives a new framebuffer object at every call. Owned by the manager.
  GlFbo* getGlFbo(const std::string& name, int index);

  // Program registered under name: when there is none, creates an empty program
  // (glCreateProgram), registers it and returns true; otherwise returns false. prog receives
  // the program name in both cases.
  bool registerProgObj(const std::string& name, unsigned& prog);
  // The program registered under name, 0 when there is none.
  unsigned getProgObj(const std::string& name) const;

  // Compiles source as a shader of shaderType (GL_VERTEX_SHADER, GL_FRAGMENT_SHADER) and
  // attaches it to prog. A compile error throws core::Exception with the compiler's log.
  void loadAndAttachShaderFromString(unsigned prog, unsigned shaderType, const std::string& source);
  // The same with the source read from the file; an unreadable file throws core::Exception
  // naming it.
  void loadAndAttachShaderFromFile(unsigned prog, unsigned shaderType, const std::string& fileName);
  // Links prog; a link error throws core::Exception with the linker's log.
  void linkProgram(unsigned prog);

  // GlFbo::checkGlErrors: reports pending OpenGL errors under tag; false when there was one.
  static bool checkGlErrors(const std::string& tag);

private:
  GlShaderMgr(const GlShaderMgr&) = delete;
  GlShaderMgr& operator=(const GlShaderMgr&) = delete;

  std::map<std::pair<std::string, int>, std::unique_ptr<GlFbo>> mFbos;
  std::vector<std::unique_ptr<GlFbo>> mNewFbos;  // "_ENFORCE_NEW_"
  std::map<std::string, unsigned> mPrograms;
  std::vector<unsigned> mShaders;
};

}  // namespace cvprocess
}  // namespace zorvek

#endif
