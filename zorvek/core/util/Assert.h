#ifndef ZORVEK_CORE_UTIL_ASSERT_H
#define ZORVEK_CORE_UTIL_ASSERT_H

#include <cstdio>
#include <cstdlib>

namespace zorvek {
namespace core {
namespace util {

// Reports a failed ZORVEK_ASSERT as the C library reports a failed assert, as
// "file:line: function: Assertion `expression' failed.", and aborts. Out of line and cold, so that
// a passing check costs one predictable branch.
[[noreturn]] [[gnu::cold]] [[gnu::noinline]] inline void assertionFailed(const char* expression, const char* file,
                                                                        unsigned line, const char* function) {
  std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, expression);
  std::fflush(stderr);
  std::abort();
}

}  // namespace util
}  // namespace core
}  // namespace zorvek

// The preconditions of the installed header code: assert(condition) that holds in every build,
// NDEBUG or not, so that an application built for release still stops at a violated
// precondition with its message (written as in assert(condition && "message")) instead of
// going on with undefined behaviour.
#define ZORVEK_ASSERT(...)                                                                            \
  (__builtin_expect(static_cast<bool>(__VA_ARGS__), 1)                                                \
       ? static_cast<void>(0)                                                                         \
       : ::zorvek::core::util::assertionFailed(#__VA_ARGS__, __FILE__, __LINE__, __PRETTY_FUNCTION__))

#endif
