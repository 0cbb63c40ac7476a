// A module the thread tests load at run time: its thread-local block is given to each
// thread only when that thread asks, as the engine's is in a Python process. The block holds set
// bytes aligned beyond what malloc gives, a counter with a start value, and zeroed bytes past
// the size malloc maps on their own.

#ifndef KW_TEST_TLS_ZEROED
#define KW_TEST_TLS_ZEROED 256u * 1024
#endif

namespace {

alignas(64) thread_local unsigned char t_set[80] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
thread_local int t_counter = 41;
thread_local unsigned char t_zeroed[KW_TEST_TLS_ZEROED];

}  // namespace

extern "C" __attribute__((visibility("default"))) unsigned char* kw_test_tls_set() { return t_set; }
extern "C" __attribute__((visibility("default"))) int* kw_test_tls_counter() { return &t_counter; }
extern "C" __attribute__((visibility("default"))) unsigned char* kw_test_tls_zeroed() {
  return t_zeroed;
}
