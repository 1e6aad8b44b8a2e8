#ifndef ZORVEK_TESTS_SUPPORT_MESSAGEOF_H
#define ZORVEK_TESTS_SUPPORT_MESSAGEOF_H

#include <string>

namespace zorvek {
namespace test {

// The message of the E that f() throws, or "no exception" when f returns; an exception of any
// other type passes through (and fails the test).
template <class E, class F>
std::string messageOf(F f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace test
}  // namespace zorvek

#endif
