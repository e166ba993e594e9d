// What the test program was built as. A sanitizer's runtime keeps shadow memory
// and freed blocks of its own (what is resident says nothing of the program's
// memory) and, like an emulator, makes the same work take several times as long.
#pragma once

namespace build_kind {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

#ifdef ZEMP_TEST_EMULATOR
constexpr bool kEmulated = true;
#else
constexpr bool kEmulated = false;
#endif

}  // namespace build_kind
