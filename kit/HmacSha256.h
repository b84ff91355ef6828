// SHA-256 and HMAC-SHA-256, written from their published definitions (the Secure Hash
// Standard and the keyed-hash construction of RFC 2104) for images that run without any
// library. Pure, freestanding, no tables of pointers.
#pragma once
#include "kit/Uefi.h"

inline constexpr UINTN SHA256_BLOCK_BYTES = 64;
inline constexpr UINTN SHA256_DIGEST_BYTES = 32;

struct SHA256_CONTEXT {
  UINT32 State[8];
  UINT32 BitsLow;   // the message length in bits, in two halves: no 64-bit arithmetic
  UINT32 BitsHigh;  // helpers on IA32
  UINT8 Block[SHA256_BLOCK_BYTES];
  UINTN Filled;     // bytes of Block taken
};

void Sha256Start(SHA256_CONTEXT &Context);
void Sha256Add(SHA256_CONTEXT &Context, const UINT8 *Data, UINTN Size);
void Sha256Finish(SHA256_CONTEXT &Context, UINT8 (&Digest)[SHA256_DIGEST_BYTES]);

struct HMAC_SHA256_CONTEXT {
  SHA256_CONTEXT Inner;
  UINT8 OuterPad[SHA256_BLOCK_BYTES];  // the key XOR 0x5C, kept for the last step
};

void HmacSha256Start(HMAC_SHA256_CONTEXT &Context, const UINT8 *Key, UINTN KeySize);
void HmacSha256Add(HMAC_SHA256_CONTEXT &Context, const UINT8 *Data, UINTN Size);
void HmacSha256Finish(HMAC_SHA256_CONTEXT &Context, UINT8 (&Mac)[SHA256_DIGEST_BYTES]);
