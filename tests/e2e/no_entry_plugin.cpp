// A shared library without get_providers.
extern "C" __attribute__((visibility("default"))) int zemp_e2e_something_else() { return 1; }
