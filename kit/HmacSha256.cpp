/*
 * Computes SHA-256 digests and HMAC-SHA-256 codes over data that arrives in pieces. Bytes pass one
 * at a time through AddByte into the context's block, and each full block is folded into the eight
 * state words by Compress. The HMAC functions run two such hashes one after the other in a single
 * SHA-256 context. Start must come first, then Add as often as needed, then Finish, after which
 * the context needs a new Start.
 */
#include "kit/HmacSha256.h"

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first 64 primes.
constexpr UINT32 ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The first 32 bits of the fractional parts of the square roots of the first 8 primes.
constexpr UINT32 INITIAL_STATE[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Count must be 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
constexpr UINT32 RotateRight(UINT32 Value, unsigned Count) { return (Value >> Count) | (Value << (32 - Count)); }

void Compress(UINT32 (&State)[8], const UINT8 (&Block)[SHA256_BLOCK_BYTES]) {
  UINT32 Schedule[64];
  for (UINTN Index = 0; Index < 16; Index++) {
    const UINT8 *Word = &Block[4 * Index];
    // Words are read big-endian whatever the target's byte order: 61 62 63 80 gives 0x61626380.
    // The casts come before the shifts so that a high byte is not shifted into an int's sign bit.
    Schedule[Index] = UINT32(Word[0]) << 24 | UINT32(Word[1]) << 16 | UINT32(Word[2]) << 8 | Word[3];
  }
  for (UINTN Index = 16; Index < 64; Index++) {
    const UINT32 Early = Schedule[Index - 15];
    const UINT32 Late = Schedule[Index - 2];
    const UINT32 Sigma0 = RotateRight(Early, 7) ^ RotateRight(Early, 18) ^ (Early >> 3);
    const UINT32 Sigma1 = RotateRight(Late, 17) ^ RotateRight(Late, 19) ^ (Late >> 10);
    Schedule[Index] = Schedule[Index - 16] + Sigma0 + Schedule[Index - 7] + Sigma1;
  }
  UINT32 A = State[0], B = State[1], C = State[2], D = State[3];
  UINT32 E = State[4], F = State[5], G = State[6], H = State[7];
  for (UINTN Index = 0; Index < 64; Index++) {
    const UINT32 Sum1 = RotateRight(E, 6) ^ RotateRight(E, 11) ^ RotateRight(E, 25);
    const UINT32 Choose = (E & F) ^ (~E & G);
    const UINT32 First = H + Sum1 + Choose + ROUND_CONSTANTS[Index] + Schedule[Index];
    const UINT32 Sum0 = RotateRight(A, 2) ^ RotateRight(A, 13) ^ RotateRight(A, 22);
    const UINT32 Majority = (A & B) ^ (A & C) ^ (B & C);
    const UINT32 Second = Sum0 + Majority;
    // The order matters: each variable takes its neighbour's old value before that neighbour is
    // overwritten, and E needs D before D becomes C.
    H = G;
    G = F;
    F = E;
    E = D + First;
    D = C;
    C = B;
    B = A;
    A = First + Second;
  }
  State[0] += A;
  State[1] += B;
  State[2] += C;
  State[3] += D;
  State[4] += E;
  State[5] += F;
  State[6] += G;
  State[7] += H;
}

// Between calls Filled stays below 64, so there is room for the next byte. The bit count is left
// alone here, which lets the padding use this function too.
void AddByte(SHA256_CONTEXT &Context, UINT8 Byte) {
  Context.Block[Context.Filled++] = Byte;
  if (Context.Filled == SHA256_BLOCK_BYTES) {
    Compress(Context.State, Context.Block);
    Context.Filled = 0;
  }
}

}  // namespace

void Sha256Start(SHA256_CONTEXT &Context) {
  for (UINTN Index = 0; Index < 8; Index++) {
    Context.State[Index] = INITIAL_STATE[Index];
  }
  Context.BitsLow = 0;
  Context.BitsHigh = 0;
  Context.Filled = 0;
}

void Sha256Add(SHA256_CONTEXT &Context, const UINT8 *Data, UINTN Size) {
  for (UINTN Index = 0; Index < Size; Index++) {
    AddByte(Context, Data[Index]);
    Context.BitsLow += 8;
    // The count grows in steps of 8, so it wraps to exactly 0, after 2^29 bytes, and the carry
    // goes to the high half.
    if (Context.BitsLow == 0) {
      Context.BitsHigh++;
    }
  }
}

void Sha256Finish(SHA256_CONTEXT &Context, UINT8 (&Digest)[SHA256_DIGEST_BYTES]) {
  const UINT32 High = Context.BitsHigh;
  const UINT32 Low = Context.BitsLow;
  // A 1 bit, zeros up to 8 bytes short of a block's end, then the length, big-endian.
  AddByte(Context, 0x80);
  // After a 3-byte message Filled is 4 and 52 zeros follow. After 56 bytes it is 57, so the zeros
  // complete that block and run on to 56 in the next.
  while (Context.Filled != SHA256_BLOCK_BYTES - 8) {
    AddByte(Context, 0);
  }
  const UINT32 Halves[2] = {High, Low};
  for (const UINT32 Half : Halves) {
    // The eighth length byte fills the block, so AddByte runs the last Compress before the state
    // is read below.
    for (unsigned Shift = 32; Shift != 0; Shift -= 8) {
      AddByte(Context, static_cast<UINT8>(Half >> (Shift - 8)));
    }
  }
  for (UINTN Index = 0; Index < SHA256_DIGEST_BYTES; Index++) {
    // Index 5, for example, takes State[1] >> 16, its second-highest byte.
    Digest[Index] = static_cast<UINT8>(Context.State[Index / 4] >> (24 - 8 * (Index % 4)));
  }
}

void HmacSha256Start(HMAC_SHA256_CONTEXT &Context, const UINT8 *Key, UINTN KeySize) {
  // A key longer than a block is replaced by its digest; a shorter one is padded with zeros.
  UINT8 Block[SHA256_BLOCK_BYTES] = {};
  // A key of exactly 64 bytes is used as it is.
  if (KeySize > SHA256_BLOCK_BYTES) {
    UINT8 Digest[SHA256_DIGEST_BYTES];
    Sha256Start(Context.Inner);
    Sha256Add(Context.Inner, Key, KeySize);
    Sha256Finish(Context.Inner, Digest);
    for (UINTN Index = 0; Index < SHA256_DIGEST_BYTES; Index++) {
      Block[Index] = Digest[Index];
    }
  } else {
    for (UINTN Index = 0; Index < KeySize; Index++) {
      Block[Index] = Key[Index];
    }
  }
  UINT8 InnerPad[SHA256_BLOCK_BYTES];
  for (UINTN Index = 0; Index < SHA256_BLOCK_BYTES; Index++) {
    InnerPad[Index] = Block[Index] ^ 0x36;
    Context.OuterPad[Index] = Block[Index] ^ 0x5C;
  }
  // Needed even after a long key was hashed here, since Sha256Finish leaves the old state behind.
  Sha256Start(Context.Inner);
  Sha256Add(Context.Inner, InnerPad, SHA256_BLOCK_BYTES);
}

void HmacSha256Add(HMAC_SHA256_CONTEXT &Context, const UINT8 *Data, UINTN Size) {
  Sha256Add(Context.Inner, Data, Size);
}

void HmacSha256Finish(HMAC_SHA256_CONTEXT &Context, UINT8 (&Mac)[SHA256_DIGEST_BYTES]) {
  UINT8 InnerDigest[SHA256_DIGEST_BYTES];
  Sha256Finish(Context.Inner, InnerDigest);
  // The inner digest is already copied out, so the same context can serve the outer hash.
  Sha256Start(Context.Inner);
  Sha256Add(Context.Inner, Context.OuterPad, SHA256_BLOCK_BYTES);
  Sha256Add(Context.Inner, InnerDigest, SHA256_DIGEST_BYTES);
  Sha256Finish(Context.Inner, Mac);
}
