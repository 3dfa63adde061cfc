// SHA-256 over a caller-allocated context.
#pragma once

#include <stdint.h>

constexpr uint32_t kSha256DigestSize = 32;
constexpr uint32_t kSha256BlockSize = 64;

struct SHA256_CONTEXT {
  uint32_t State[8];  // the working hash value H0..H7
  uint64_t Total;     // bytes fed so far
  int32_t Count;      // bytes waiting in Block
  uint8_t Block[kSha256BlockSize];
  uint8_t Reserved[4];
};
static_assert(sizeof(SHA256_CONTEXT) == 112);

uint32_t Sha256ContextSize();
bool Sha256Begin(SHA256_CONTEXT* Context);
// Data may be any length, including 0; it must not be null.
bool Sha256Feed(SHA256_CONTEXT* Context, const void* Data, uint32_t Length);
// Writes the digest and wipes the context.
bool Sha256End(SHA256_CONTEXT* Context, uint8_t* Digest);
