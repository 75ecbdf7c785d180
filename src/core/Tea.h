// TEA, the Tiny Encryption Algorithm (Wheeler and Needham): 64-bit blocks as two 32-bit words,
// a 128-bit key as four words, 32 cycles with delta 0x9E3779B9. Used for resource and text
// decryption and for the client launch key. Pure functions: any thread.
#pragma once

#include <cstdint>

// Encrypts the block v in place under key k.
void TeaEncipher(uint32_t v[2], const uint32_t k[4]);
// Decrypts the block v in place under key k (the inverse of TeaEncipher).
void TeaDecipher(uint32_t v[2], const uint32_t k[4]);
