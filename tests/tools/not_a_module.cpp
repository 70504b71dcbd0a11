// A shared library without the module's entry points.
extern "C" __attribute__((visibility("default"))) int h265dec_test_nothing_here() { return 0; }
