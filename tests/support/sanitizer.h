// H265DEC_UNDER_SANITIZER: 1 when this test is built with AddressSanitizer or
// ThreadSanitizer, whose runtimes count the heap themselves and reserve more
// address space than any limit a test sets with RLIMIT_AS leaves.
#ifndef H265DEC_TESTS_SUPPORT_SANITIZER_H
#define H265DEC_TESTS_SUPPORT_SANITIZER_H

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define H265DEC_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define H265DEC_UNDER_SANITIZER 1
#endif
#endif

#endif  // H265DEC_TESTS_SUPPORT_SANITIZER_H
