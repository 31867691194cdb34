// JVO_TEST_ASAN: defined when the test program is built with the address
// sanitizer (GCC says so with a macro, clang with a feature test). Its
// allocator is not fork-safe, which the fork tests have to work around.
// JVO_TEST_TSAN: the same for the thread sanitizer, whose allocator (clang
// 14) takes no lock around fork either: a child forked while another thread
// refills its allocation cache waits in the sanitizer for ever.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define JVO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define JVO_TEST_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define JVO_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define JVO_TEST_TSAN 1
#endif
#endif
