// Compiled with the C++ options the library's sources get, so that it tells
// the stack probe how the library's code was built: the probe itself is C and
// takes the C options.
#include "library_build.h"

extern "C" const char *stack_probe_unchecked_reason(void) {
#if !defined(__OPTIMIZE__)
    return "built without optimisation: at -O0 every local value lives in stack memory, where the "
           "library wipes only the buffers it names; the probe checks optimised builds, as the "
           "library is shipped";
#elif defined(STACK_PROBE_SANITIZED)
    return "built with sanitizers, which move and poison stack memory";
#else
    return nullptr;
#endif
}
