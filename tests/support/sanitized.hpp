// Whether this build runs under a sanitizer. Under AddressSanitizer, shadow memory and the quarantine of freed
// blocks make a process's resident memory and descriptor use no measure of the program's own; under it or
// ThreadSanitizer every step runs several times slower, so a test's timing margins grow with it.
#pragma once

#include <chrono>

namespace selatan::tests {

// GCC names its sanitizers by macros, clang by __has_feature (which GCC 12 lacks).
#if defined(__has_feature)
#define SELATAN_TESTS_HAS_FEATURE(name) __has_feature(name)
#else
#define SELATAN_TESTS_HAS_FEATURE(name) 0
#endif

#if defined(__SANITIZE_ADDRESS__) || SELATAN_TESTS_HAS_FEATURE(address_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif

#if defined(__SANITIZE_THREAD__) || SELATAN_TESTS_HAS_FEATURE(thread_sanitizer)
inline constexpr bool thread_sanitized = true;
#else
inline constexpr bool thread_sanitized = false;
#endif

#undef SELATAN_TESTS_HAS_FEATURE

// A span of the plain build, as long as it must be under this build's sanitizer.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> sanitizer_margin(std::chrono::duration<Rep, Period> span) {
  return sanitized || thread_sanitized ? span * 3 : span;
}

}  // namespace selatan::tests
