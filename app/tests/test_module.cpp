// A module for the loader's tests: its entry answers 42.
extern "C" __attribute__((visibility("default"))) int zedeviv_test_module() { return 42; }
