/*
 * Runs 32 cycles over two words held in locals and writes them back at the end; deciphering undoes
 * the same steps in reverse order.
 */
#include "core/Tea.h"

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;
constexpr int kCycles = 32;
// kDelta * kCycles, where deciphering starts.
constexpr uint32_t kDecipherSum = 0xC6EF3720;
// The product wraps at 32 bits: 0x13C6EF3720 keeps C6EF3720.
static_assert(static_cast<uint32_t>(kDelta * kCycles) == kDecipherSum);

}  // namespace

void TeaEncipher(uint32_t v[2], const uint32_t k[4]) {
  uint32_t v0 = v[0], v1 = v[1], nSum = 0;
  for (int n = 0; n < kCycles; ++n) {
    nSum += kDelta;
    v0 += ((v1 << 4) + k[0]) ^ (v1 + nSum) ^ ((v1 >> 5) + k[1]);
    v1 += ((v0 << 4) + k[2]) ^ (v0 + nSum) ^ ((v0 >> 5) + k[3]);
  }
  v[0] = v0;
  v[1] = v1;
}

void TeaDecipher(uint32_t v[2], const uint32_t k[4]) {
  uint32_t v0 = v[0], v1 = v[1], nSum = kDecipherSum;
  for (int n = 0; n < kCycles; ++n) {
    // v1 comes first because enciphering changed it last, using the v0 still present here.
    v1 -= ((v0 << 4) + k[2]) ^ (v0 + nSum) ^ ((v0 >> 5) + k[3]);
    v0 -= ((v1 << 4) + k[0]) ^ (v1 + nSum) ^ ((v1 >> 5) + k[1]);
    nSum -= kDelta;
  }
  v[0] = v0;
  v[1] = v1;
}
