/*
 * The callers' test messages: pseudo-random bytes from a seed (SplitMix64), the
 * same on every host, so a failure repeats.
 */
#ifndef CFGCRYPT_TEST_MESSAGE_H
#define CFGCRYPT_TEST_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

static uint64_t next_random(uint64_t *state) {
    uint64_t z = (*state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

static void fill_random(uint8_t *p, size_t n, uint64_t seed) {
    size_t i;
    for (i = 0; i < n; ++i) p[i] = (uint8_t)next_random(&seed);
}

#endif
