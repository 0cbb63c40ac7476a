// A library whose thread-local sits in the static block of every thread (the initial-exec
// model, as libgomp's is): loaded at run time, the C library places it in room it kept in each
// thread's static block, where compiled code and a lookup through dlsym must both find it.

extern "C" {

__attribute__((visibility("default"))) __thread int kw_static_tls_value
    __attribute__((tls_model("initial-exec"))) = 7;

__attribute__((visibility("default"))) void kw_static_tls_write(int value) {
  kw_static_tls_value = value;
}

}  // extern "C"
