// Clearing what a function left in its stack frame, internal to the library.
// Some work keeps secrets in stack slots the source never names (registers the
// compiler spills). Such work runs in a function of its own that is never
// inlined; right after it returns, the caller calls wipe_callee_frame, whose
// frame of Bytes cleared bytes starts where the returned one did and covers it.
// The stack probe test checks that each Bytes is large enough.
#ifndef CFGCRYPT_FRAME_WIPE_H
#define CFGCRYPT_FRAME_WIPE_H

#include <string.h>

#include <cstddef>
#include <cstdint>

template <size_t Bytes>
[[gnu::noinline]] void wipe_callee_frame() {
    uint8_t frame[Bytes];
    explicit_bzero(frame, sizeof frame);
}

#endif
