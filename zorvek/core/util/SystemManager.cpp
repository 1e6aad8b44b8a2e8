/*
 * Opens an X display, builds a window and a GLX context on it and loads the OpenGL entry points
 * through GLEW, then keeps the result in one process-wide object. While mContext is null,
 * initOpenGLContext goes through createContext; afterwards it only resizes the window and makes
 * the context current. createContext stores the window, colormap, context and size after its last
 * check has passed, so a non-null mContext implies the others are set. The display is stored
 * earlier and survives a failed attempt.
 */
#include "zorvek/core/util/SystemManager.h"

#include "zorvek/core/util/Exception.h"

#include <GL/glew.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace zorvek {
namespace core {

namespace {

// X errors during window and context creation are collected here instead of ending the
// process (Xlib's default handler exits).
int gXErrorCode = 0;
// The first try does not wait, so 20 tries sleep 19 times, about 950 ms in all, plus the time the
// connection attempts take.
const int kOpenAttempts = 20;
// A later error overwrites an earlier one, so the code reported is that of the last error. Xlib
// ignores the return value.
int recordXError(Display*, XErrorEvent* event) {
  gXErrorCode = event->error_code;
  return 0;
}

[[noreturn]] void fail(const std::string& what) {
  throw Exception("SystemManager::initOpenGLContext(): " + what);
}

}  // namespace

const char* SystemManager::requiredExtensions() {
  return "GL_ARB_shading_language_100 GL_ARB_shader_objects GL_EXT_gpu_shader4 GL_EXT_framebuffer_object "
         "GL_EXT_framebuffer_blit GL_EXT_texture_integer GL_ARB_occlusion_query GL_ARB_texture_rectangle";
}

// Both tests are needed: the current context belongs to the calling thread, while the entry point
// is a process-wide pointer that stays null until GLEW has loaded it.
bool SystemManager::hasCurrentContext() {
  return glXGetCurrentContext() != nullptr && glGenFramebuffersEXT != nullptr;
}

SystemManager* SystemManager::instance() {
  // Never destroyed: the display must stay open until the process exits.
  static SystemManager* manager = new SystemManager();
  return manager;
}

SystemManager::SystemManager()
    : mDisplay(nullptr), mWindow(0), mColormap(0), mContext(nullptr), mWidth(0), mHeight(0) {}

SystemManager::~SystemManager() {}

void SystemManager::initOpenGLContext(int w, int h, int x, int y, const std::string& name, bool mapWindow) {
  // Rejected before either path casts the size to unsigned, where -1 would turn into a huge width.
  if (w <= 0 || h <= 0) fail("window size " + std::to_string(w) + " x " + std::to_string(h) + " is not positive");
  if (mContext == nullptr) {
    createContext(w, h, x, y, name, mapWindow);
    return;
  }
  // From here on only w and h count; x, y, name and mapWindow have no effect once the context
  // exists.
  Display* display = static_cast<Display*>(mDisplay);
  if (w != mWidth || h != mHeight) {
    XResizeWindow(display, mWindow, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(display, False);
    mWidth = w;
    mHeight = h;
  }
  if (!glXMakeCurrent(display, mWindow, static_cast<GLXContext>(mContext)))
    fail("the OpenGL context cannot be made current");
}

void SystemManager::createContext(int w, int h, int x, int y, const std::string& name, bool mapWindow) {
  const char* displayName = std::getenv("DISPLAY");
  if (displayName == nullptr || *displayName == '\0')
    fail("no X display: DISPLAY is not set (run under an X server or xvfb-run)");
  // Non-null after an attempt that failed past this point; the loop is then skipped and the open
  // connection reused.
  Display* display = static_cast<Display*>(mDisplay);
  // An X server refuses connections for a moment while its listen queue is full (several test
  // processes connecting at once): a few tries, 50 ms apart, before giving up.
  for (int attempt = 0; display == nullptr && attempt < kOpenAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    display = XOpenDisplay(displayName);
  }
  if (display == nullptr) fail(std::string("cannot open the X display \"") + displayName + "\"");
  mDisplay = display;  // kept open even when a later step fails

  int glxMajor = 0, glxMinor = 0;
  if (!glXQueryVersion(display, &glxMajor, &glxMinor) || glxMajor < 1 || (glxMajor == 1 && glxMinor < 3))
    fail("the X display has no GLX 1.3");

  // The two leading flags take no value, the sizes are minimums, and None ends the list.
  int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8,
                      GLX_DEPTH_SIZE, 24, GLX_STENCIL_SIZE, 8, None};
  XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
  if (visual == nullptr) fail("no double-buffered RGB visual with a 24-bit depth buffer");

  // The handler is process-wide in Xlib, so the previous one is put back once these requests are
  // done.
  XErrorHandler previous = XSetErrorHandler(recordXError);
  gXErrorCode = 0;
  Window root = RootWindow(display, visual->screen);
  Colormap colormap = XCreateColormap(display, root, visual->visual, AllocNone);
  XSetWindowAttributes wa;
  wa.colormap = colormap;
  // Without an explicit border pixel the window would inherit its parent's border pixmap, which is
  // a BadMatch error when the depths differ.
  wa.border_pixel = 0;
  wa.event_mask = StructureNotifyMask | ExposureMask;
  Window window = XCreateWindow(display, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                                visual->depth, InputOutput, visual->visual, CWBorderPixel | CWColormap | CWEventMask,
                                &wa);
  XStoreName(display, window, name.c_str());
  if (mapWindow) XMapWindow(display, window);
  GLXContext context = glXCreateContext(display, visual, nullptr, True);
  // X requests are buffered and their errors arrive later; this waits for them while recordXError
  // is still installed.
  XSync(display, False);
  XFree(visual);
  const int xError = gXErrorCode;
  XSetErrorHandler(previous);
  // A non-null handle alone proves little, since the server may have rejected the context or the
  // window asynchronously.
  if (context == nullptr || xError != 0) {
    if (context) glXDestroyContext(display, context);
    XDestroyWindow(display, window);
    XFreeColormap(display, colormap);
    std::ostringstream msg;
    msg << "the GLX context or its window cannot be created (X error code " << xError << ")";
    fail(msg.str());
  }
  if (!glXMakeCurrent(display, window, context)) {
    glXDestroyContext(display, context);
    XDestroyWindow(display, window);
    XFreeColormap(display, colormap);
    fail("the OpenGL context cannot be made current");
  }

  // Makes GLEW look up entry points even where the driver does not advertise the extension.
  // glewInit itself needs the context made current above.
  glewExperimental = GL_TRUE;
  const GLenum glewStatus = glewInit();
  glGetError();  // glewInit may leave GL_INVALID_ENUM behind
  std::string missing;
  if (glewStatus == GLEW_OK) {
    std::istringstream names(requiredExtensions());
    std::string ext;
    while (names >> ext)
      if (!glewIsSupported(ext.c_str())) missing += " " + ext;
  }
  if (glewStatus != GLEW_OK || !missing.empty()) {
    // Released first, because GLX puts off destroying a context for as long as it is current.
    glXMakeCurrent(display, None, nullptr);
    glXDestroyContext(display, context);
    XDestroyWindow(display, window);
    XFreeColormap(display, colormap);
    if (glewStatus != GLEW_OK)
      fail(std::string("GLEW cannot load the OpenGL entry points: ") +
           reinterpret_cast<const char*>(glewGetErrorString(glewStatus)));
    fail("the OpenGL context lacks the extensions" + missing);
  }
  mWindow = window;
  mColormap = colormap;
  mContext = context;
  mWidth = w;
  mHeight = h;
}

void SystemManager::swapBuffers() {
  if (mContext) glXSwapBuffers(static_cast<Display*>(mDisplay), mWindow);
}

}  // namespace core
}  // namespace zorvek
