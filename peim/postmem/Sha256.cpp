// SHA-256 in plain integer IA-32 code. The compression function runs its 64 rounds
// in passes of eight: the eight working variables rotate through the round's argument
// positions instead of being moved, and after eight rounds they are back in place.
// Each round also computes the schedule word of the round 16 later, so that this
// independent work fills the gaps of the rounds' long dependency chain. Longer passes
// (16, 32, 64 rounds, built with SHA256_ROUNDS_PER_PASS) are no faster and do not fit
// the image's size budget; bench/sha256 measures them.

#include "Sha256.h"

#include "PeiSupport.h"

namespace {

#ifndef SHA256_ROUNDS_PER_PASS
#define SHA256_ROUNDS_PER_PASS 8
#endif
constexpr uint32_t kRoundsPerPass = SHA256_ROUNDS_PER_PASS;
static_assert(kRoundsPerPass % 8 == 0 && 64 % kRoundsPerPass == 0);

constexpr int32_t kShaSuccess = 0;
constexpr int32_t kShaNullPointer = -6001;

constexpr uint32_t kInitialState[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                       0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

constexpr uint32_t kRoundConstants[64] = {
    0x428A2F98, 0x71374491, 0xB5C0FBCF, 0xE9B5DBA5, 0x3956C25B, 0x59F111F1, 0x923F82A4, 0xAB1C5ED5,
    0xD807AA98, 0x12835B01, 0x243185BE, 0x550C7DC3, 0x72BE5D74, 0x80DEB1FE, 0x9BDC06A7, 0xC19BF174,
    0xE49B69C1, 0xEFBE4786, 0x0FC19DC6, 0x240CA1CC, 0x2DE92C6F, 0x4A7484AA, 0x5CB0A9DC, 0x76F988DA,
    0x983E5152, 0xA831C66D, 0xB00327C8, 0xBF597FC7, 0xC6E00BF3, 0xD5A79147, 0x06CA6351, 0x14292967,
    0x27B70A85, 0x2E1B2138, 0x4D2C6DFC, 0x53380D13, 0x650A7354, 0x766A0ABB, 0x81C2C92E, 0x92722C85,
    0xA2BFE8A1, 0xA81A664B, 0xC24B8B70, 0xC76C51A3, 0xD192E819, 0xD6990624, 0xF40E3585, 0x106AA070,
    0x19A4C116, 0x1E376C08, 0x2748774C, 0x34B0BCB5, 0x391C0CB3, 0x4ED8AA4A, 0x5B9CCA4F, 0x682E6FF3,
    0x748F82EE, 0x78A5636F, 0x84C87814, 0x8CC70208, 0x90BEFFFA, 0xA4506CEB, 0xBEF9A3F7, 0xC67178F2,
};

inline uint32_t Rotr(uint32_t Value, int Count) { return (Value >> Count) | (Value << (32 - Count)); }

// The four sums of the standard with each rotation applied to the result of the one
// before: Rotr(Rotr(Rotr(X, 9) ^ X, 11) ^ X, 2) is Rotr(X, 2) ^ Rotr(X, 13) ^ Rotr(X, 22).
// One temporary instead of two, and two instructions fewer per sum.
inline uint32_t BigSigma0(uint32_t X) { return Rotr(Rotr(Rotr(X, 9) ^ X, 11) ^ X, 2); }
inline uint32_t BigSigma1(uint32_t X) { return Rotr(Rotr(Rotr(X, 14) ^ X, 5) ^ X, 6); }
inline uint32_t SmallSigma0(uint32_t X) { return Rotr(Rotr(X, 11) ^ X, 7) ^ (X >> 3); }
inline uint32_t SmallSigma1(uint32_t X) { return Rotr(Rotr(X, 2) ^ X, 17) ^ (X >> 10); }

inline uint32_t LoadBigEndian(const uint8_t* Bytes) {
  return (uint32_t{Bytes[0]} << 24) | (uint32_t{Bytes[1]} << 16) | (uint32_t{Bytes[2]} << 8) | Bytes[3];
}

inline void StoreBigEndian(uint8_t* Bytes, uint32_t Value) {
  Bytes[0] = static_cast<uint8_t>(Value >> 24);
  Bytes[1] = static_cast<uint8_t>(Value >> 16);
  Bytes[2] = static_cast<uint8_t>(Value >> 8);
  Bytes[3] = static_cast<uint8_t>(Value);
}

// One round; the caller passes the working variables rotated by one per round. C is
// not passed: BxorC comes from the round before, whose A ^ B it was, and the majority
// is B ^ ((A ^ B) & (B ^ C)).
inline void Round(uint32_t A, uint32_t B, uint32_t& D, uint32_t E, uint32_t F, uint32_t G, uint32_t& H, uint32_t& BxorC,
                  uint32_t ConstantPlusWord) {
  uint32_t T1 = H + ConstantPlusWord + (G ^ (E & (F ^ G))) + BigSigma1(E);
  D += T1;
  uint32_t AxorB = A ^ B;
  H = T1 + BigSigma0(A) + (B ^ (AxorB & BxorC));
  BxorC = AxorB;
}

// Round T + I, the working variables rotated by I, and the schedule word of round
// T + I + 16 while there is one. W and K point at the pass's first round, T.
template <uint32_t I>
inline void RoundAndSchedule(uint32_t (&V)[8], uint32_t& BxorC, uint32_t* W, const uint32_t* K, uint32_t T) {
  Round(V[(8 - I) & 7], V[(9 - I) & 7], V[(11 - I) & 7], V[(12 - I) & 7], V[(13 - I) & 7], V[(14 - I) & 7],
        V[(15 - I) & 7], BxorC, K[I] + W[I]);
  if (T + I + 16 < 64) {
    W[I + 16] = W[I] + SmallSigma0(W[I + 1]) + W[I + 9] + SmallSigma1(W[I + 14]);
  }
}

// Rounds T + I .. T + kRoundsPerPass - 1.
template <uint32_t I = 0>
inline void Pass(uint32_t (&V)[8], uint32_t& BxorC, uint32_t* W, const uint32_t* K, uint32_t T) {
  RoundAndSchedule<I>(V, BxorC, W, K, T);
  if constexpr (I + 1 < kRoundsPerPass) {
    Pass<I + 1>(V, BxorC, W, K, T);
  }
}

// Not inlined: Feed and End call it from four places, and one copy is enough.
__attribute__((noinline)) void Compress(uint32_t* State, const uint8_t* Block) {
  uint32_t W[64];
  for (uint32_t T = 0; T < 16; T++) {
    W[T] = LoadBigEndian(Block + 4 * T);
  }
  uint32_t V[8];
  for (uint32_t Index = 0; Index < 8; Index++) {
    V[Index] = State[Index];
  }
  uint32_t BxorC = V[1] ^ V[2];
  for (uint32_t T = 0; T < 64; T += kRoundsPerPass) {
    Pass(V, BxorC, W + T, kRoundConstants + T, T);
  }
  for (uint32_t Index = 0; Index < 8; Index++) {
    State[Index] += V[Index];
  }
}

int32_t Begin(SHA256_CONTEXT* Context) {
  if (Context == nullptr) {
    return kShaNullPointer;
  }
  CopyBytes(Context->State, kInitialState, sizeof(kInitialState));
  Context->Total = 0;
  Context->Count = 0;
  return kShaSuccess;
}

int32_t Feed(SHA256_CONTEXT* Context, const uint8_t* Data, uint32_t Length) {
  if (Context == nullptr || Data == nullptr) {
    return kShaNullPointer;
  }
  Context->Total += Length;
  if (Context->Count > 0) {
    uint32_t Room = kSha256BlockSize - static_cast<uint32_t>(Context->Count);
    uint32_t Taken = Length < Room ? Length : Room;
    CopyBytes(Context->Block + Context->Count, Data, Taken);
    Context->Count += static_cast<int32_t>(Taken);
    Data += Taken;
    Length -= Taken;
    if (Context->Count < static_cast<int32_t>(kSha256BlockSize)) {
      return kShaSuccess;
    }
    Compress(Context->State, Context->Block);
    Context->Count = 0;
  }
  for (; Length >= kSha256BlockSize; Data += kSha256BlockSize, Length -= kSha256BlockSize) {
    Compress(Context->State, Data);
  }
  CopyBytes(Context->Block, Data, Length);
  Context->Count = static_cast<int32_t>(Length);
  return kShaSuccess;
}

// Padding: 0x80, zeros, and the message length in bits, big-endian, in the last
// eight bytes of the final block.
int32_t End(SHA256_CONTEXT* Context, uint8_t* Digest) {
  if (Context == nullptr || Digest == nullptr) {
    return kShaNullPointer;
  }
  uint32_t Count = static_cast<uint32_t>(Context->Count);
  Context->Block[Count++] = 0x80;
  if (Count > kSha256BlockSize - 8) {
    ZeroBytes(Context->Block + Count, kSha256BlockSize - Count);
    Compress(Context->State, Context->Block);
    Count = 0;
  }
  ZeroBytes(Context->Block + Count, kSha256BlockSize - 8 - Count);
  uint64_t Bits = Context->Total * 8;
  StoreBigEndian(Context->Block + 56, static_cast<uint32_t>(Bits >> 32));
  StoreBigEndian(Context->Block + 60, static_cast<uint32_t>(Bits));
  Compress(Context->State, Context->Block);
  for (uint32_t Index = 0; Index < 8; Index++) {
    StoreBigEndian(Digest + 4 * Index, Context->State[Index]);
  }
  ZeroBytes(Context, sizeof(SHA256_CONTEXT));
  return kShaSuccess;
}

}  // namespace

uint32_t Sha256ContextSize() { return sizeof(SHA256_CONTEXT); }
bool Sha256Begin(SHA256_CONTEXT* Context) { return Begin(Context) == kShaSuccess; }
bool Sha256Feed(SHA256_CONTEXT* Context, const void* Data, uint32_t Length) {
  return Feed(Context, static_cast<const uint8_t*>(Data), Length) == kShaSuccess;
}
bool Sha256End(SHA256_CONTEXT* Context, uint8_t* Digest) { return End(Context, Digest) == kShaSuccess; }
