#ifndef ZORVEK_CORE_UTIL_SYSTEMMANAGER_H
#define ZORVEK_CORE_UTIL_SYSTEMMANAGER_H

#include <string>

namespace zorvek {
namespace core {

// Process-wide owner of the OpenGL context: an X window with a double-buffered RGBA visual
// (24-bit depth, 8-bit stencil) and a GLX compatibility context on the display named by
// DISPLAY, made current on the calling thread, with GLEW's entry points loaded.
//
// The X display stays open until the process exits (closing it unloads Mesa's driver, which
// then leaks memory that leak checkers cannot attribute). The context is used from the thread
// that created it.
class SystemManager {
public:
  // The singleton, created on first use.
  static SystemManager* instance();

  // Creates the window (w x h pixels at (x, y), titled name) and the context on the first
  // call; later calls resize the window when the size differs and make the context current.
  // mapWindow true shows the window, false keeps it unmapped (rendering then goes to
  // framebuffer objects only). Throws core::Exception naming the cause when DISPLAY is unset,
  // the display cannot be opened, no suitable visual or context exists, GLEW fails, or the
  // context lacks one of requiredExtensions(). After a failure a later call tries again.
  void initOpenGLContext(int w, int h, int x, int y, const std::string& name, bool mapWindow);

  // True once initOpenGLContext has succeeded.
  bool hasContext() const { return mContext != nullptr; }
  // The context's window size.
  int windowWidth() const { return mWidth; }
  int windowHeight() const { return mHeight; }
  // Shows the back buffer of the window.
  void swapBuffers();

  // The OpenGL extensions the GPU paths use, space-separated in GLEW's naming.
  static const char* requiredExtensions();
  // True when the calling thread has a current GLX context whose entry points GLEW has
  // loaded (the precondition of every GPU object of the core and image-processing libraries).
  static bool hasCurrentContext();

private:
  SystemManager();
  ~SystemManager();
  SystemManager(const SystemManager&) = delete;
  SystemManager& operator=(const SystemManager&) = delete;

  void createContext(int w, int h, int x, int y, const std::string& name, bool mapWindow);

  void* mDisplay;      // Display*
  unsigned long mWindow;
  unsigned long mColormap;
  void* mContext;      // GLXContext
  int mWidth;
  int mHeight;
};

}  // namespace core
}  // namespace zorvek

#endif
