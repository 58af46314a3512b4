// A library for the tests of loading a function from beside the executable.
extern "C" __attribute__((visibility("default"))) int svcommon_test_answer() { return 42; }
