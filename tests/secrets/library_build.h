/* How the library under the stack probe was built. */
#ifndef CFGCRYPT_STACK_PROBE_LIBRARY_BUILD_H
#define CFGCRYPT_STACK_PROBE_LIBRARY_BUILD_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Null when the library's code is what the probe checks (optimised, no
 * sanitizers); else why its stack memory says nothing about a shipped build.
 */
const char *stack_probe_unchecked_reason(void);

#ifdef __cplusplus
}
#endif

#endif
