#ifndef ZORVEK_CORE_UTIL_INITGUARD_H
#define ZORVEK_CORE_UTIL_INITGUARD_H

#include <string>

namespace zorvek {
namespace core {
namespace util {

// The one record of "init() has run" for a class whose operations need it.
//
// The owner keeps one InitGuard member named after itself and
//   - calls invalidate() at the top of init() and in every setter of a value that only takes
//     effect at init(),
//   - calls markReady() as the last statement of a successful init() (an init() that throws
//     leaves the guard invalid),
//   - calls require<E>("op") as the first statement of every operation that needs init(); it
//     throws E("Owner::op(): init() must run first") while the guard is invalid (or
//     requireWithMessage<E>(text) where the class's interface fixes another text).
// E is the owner library's exception class (constructible from a std::string).
// Offline ids of a ParameterContainer need no call: the container itself refuses offline reads
// between an offline change and the next init().
//
// A copy starts invalid: a copied object runs its own init(). Borrows the owner's name, which
// must be a string literal. One thread, like its owner.
class InitGuard {
public:
  explicit InitGuard(const char* owner) : mOwner(owner) {}
  InitGuard(const InitGuard& other) : mOwner(other.mOwner) {}
  InitGuard& operator=(const InitGuard& other) {
    mOwner = other.mOwner;
    mReady = false;
    return *this;
  }

  void markReady() { mReady = true; }
  void invalidate() { mReady = false; }
  bool ready() const { return mReady; }

  // "Owner::op(): init() must run first".
  std::string message(const char* op) const { return std::string(mOwner) + "::" + op + "(): init() must run first"; }

  // Throws E(message(op)) unless init() has run since the last invalidate().
  template <class E>
  void require(const char* op) const {
    if (!mReady) throw E(message(op));
  }

  // Throws E(fixedMessage) unless init() has run: for the few classes whose not-initialised
  // message is fixed by their interface rather than of the form above.
  template <class E>
  void requireWithMessage(const char* fixedMessage) const {
    if (!mReady) throw E(fixedMessage);
  }

private:
  const char* mOwner;
  bool mReady = false;
};

}  // namespace util
}  // namespace core
}  // namespace zorvek

#endif
