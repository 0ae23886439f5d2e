// Whether this build runs under AddressSanitizer, whose shadow memory and quarantine of freed blocks make a
// process's resident memory and descriptor use no measure of the program's own.
#pragma once

namespace selatan::tests {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

}  // namespace selatan::tests
