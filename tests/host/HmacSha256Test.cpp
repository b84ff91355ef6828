// SHA-256 and HMAC-SHA-256 against the published test vectors: the Secure Hash Standard's
// examples (one and two blocks, a million 'a'), the padding's edges, and RFC 4231's HMAC
// cases (short keys, a key longer than a block) and keys around a block's length.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit/HmacSha256.h"

namespace {

// Taking the digest as a reference to an array keeps its length in the type, so the loop covers
// exactly SHA256_DIGEST_BYTES and a bare pointer does not compile.
std::string Hex(const UINT8 (&Digest)[SHA256_DIGEST_BYTES]) {
  static const char Digits[] = "0123456789abcdef";
  std::string Out;
  for (const UINT8 Byte : Digest) {
    // High nibble first, in lower case, as the expected strings are written: 0xBA gives "ba".
    Out += Digits[Byte >> 4];
    Out += Digits[Byte & 0xF];
  }
  return Out;
}

// One byte per character and no terminating null, which would otherwise be hashed too: "abc" gives
// three bytes.
std::vector<UINT8> Bytes(const std::string &Text) { return {Text.begin(), Text.end()}; }

struct HASH_CASE {
  const char *Name;
  std::vector<UINT8> Message;
  const char *Digest;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it the
// case would show as a dump of the struct's raw bytes.
void PrintTo(const HASH_CASE &Case, std::ostream *Stream) { *Stream << Case.Name; }

class SHA256_VECTORS : public testing::TestWithParam<HASH_CASE> {};

TEST_P(SHA256_VECTORS, GiveTheStandardDigest) {
  const auto &Case = GetParam();
  SHA256_CONTEXT Context;
  UINT8 Digest[SHA256_DIGEST_BYTES];
  Sha256Start(Context);
  Sha256Add(Context, Case.Message.data(), Case.Message.size());
  Sha256Finish(Context, Digest);
  // Hex returns a std::string, so this compares text and not the two pointers.
  EXPECT_EQ(Hex(Digest), Case.Digest);

  // The same message fed in uneven pieces.
  Sha256Start(Context);
  // The pieces run 1, 8, 15 and so on up to 99, then 9, 16 and onward, so they fall on both sides
  // of the 64-byte block and start at shifting offsets in it. At moves on by the piece just fed
  // before Piece changes; swapping the two would skip bytes. The last piece is clipped to what is
  // left: 55 bytes go in as 1, 8, 15, 22 and 9. An empty message makes no call at all, so Finish
  // directly follows Start.
  for (size_t At = 0, Piece = 1; At < Case.Message.size(); At += Piece, Piece = Piece % 97 + 7) {
    Sha256Add(Context, Case.Message.data() + At, std::min(Piece, Case.Message.size() - At));
  }
  Sha256Finish(Context, Digest);
  EXPECT_EQ(Hex(Digest), Case.Digest);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, SHA256_VECTORS,
    testing::Values(
        HASH_CASE{"Abc", Bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        HASH_CASE{"Empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        HASH_CASE{"TwoBlocks", Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        HASH_CASE{"FourteenWords",
                  Bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsm"
                        "nopqrstnopqrstu"),
                  "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        HASH_CASE{"MillionA", std::vector<UINT8>(1000000, 'a'),
                  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // The length still fits the block, then just does not, then a whole block.
        HASH_CASE{"Fifty-fiveA", std::vector<UINT8>(55, 'a'),
                  "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        HASH_CASE{"Fifty-sixA", std::vector<UINT8>(56, 'a'),
                  "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        HASH_CASE{"Sixty-fourA", std::vector<UINT8>(64, 'a'),
                  "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"}),
    [](const auto &Info) {
      // GoogleTest takes only letters, digits and underscores in a parameter's name, so the hyphen
      // has to go: "Fifty-fiveA" becomes "FiftyfiveA". Names must still differ once stripped.
      std::string Name = Info.param.Name;
      Name.erase(std::remove(Name.begin(), Name.end(), '-'), Name.end());
      return Name;
    });

struct HMAC_CASE {
  const char *Name;
  std::vector<UINT8> Key;
  std::vector<UINT8> Message;
  // The whole MAC in hex, since the test compares every byte; RFC 4231's case 5, which gives a
  // truncated MAC, does not fit this table.
  const char *Mac;
};

void PrintTo(const HMAC_CASE &Case, std::ostream *Stream) { *Stream << Case.Name; }

class HMAC_SHA256_VECTORS : public testing::TestWithParam<HMAC_CASE> {};

TEST_P(HMAC_SHA256_VECTORS, GiveTheRfcMac) {
  const auto &Case = GetParam();
  HMAC_SHA256_CONTEXT Context;
  UINT8 Mac[SHA256_DIGEST_BYTES];
  HmacSha256Start(Context, Case.Key.data(), Case.Key.size());
  HmacSha256Add(Context, Case.Message.data(), Case.Message.size());
  HmacSha256Finish(Context, Mac);
  EXPECT_EQ(Hex(Mac), Case.Mac);
}

std::vector<UINT8> Counting(UINT8 From, UINT8 To) {
  std::vector<UINT8> Out;
  // Both ends are included, so 1 to 25 gives 25 bytes. The counter is wider than UINT8 because a
  // UINT8 would wrap from 255 to 0 and never pass a To of 255.
  for (unsigned Byte = From; Byte <= To; Byte++) {
    Out.push_back(static_cast<UINT8>(Byte));
  }
  return Out;
}

INSTANTIATE_TEST_SUITE_P(
    Rfc4231, HMAC_SHA256_VECTORS,
    testing::Values(
        HMAC_CASE{"Case1", std::vector<UINT8>(20, 0x0b), Bytes("Hi There"),
                  "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        HMAC_CASE{"Case2", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
                  "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        HMAC_CASE{"Case3", std::vector<UINT8>(20, 0xaa), std::vector<UINT8>(50, 0xdd),
                  "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        HMAC_CASE{"Case4", Counting(1, 25), std::vector<UINT8>(50, 0xcd),
                  "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        HMAC_CASE{"Case6", std::vector<UINT8>(131, 0xaa), Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
                  "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        HMAC_CASE{"Case7", std::vector<UINT8>(131, 0xaa),
                  Bytes("This is a test using a larger than block-size key and a larger than block-size data. The key "
                        "needs to be hashed before being used by the HMAC algorithm."),
                  "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        // Around a block's length, which RFC 4231 has no case for: a key of exactly 64 bytes
        // is used as it is, one byte more is hashed first (MACs from Python's hmac module).
        HMAC_CASE{"KeyOfABlockLessOne", std::vector<UINT8>(63, 0xaa), Bytes("Hi There"),
                  "b176405584df87db508aee7e8d9ef11482cca92efc74d994f593a7e21207cef1"},
        HMAC_CASE{"KeyOfABlock", std::vector<UINT8>(64, 0xaa), Bytes("Hi There"),
                  "ebef34e13d0a0fe04593d043bc7a865106db0604211d404c18206d862e5d7852"},
        HMAC_CASE{"KeyOfABlockAndOne", std::vector<UINT8>(65, 0xaa), Bytes("Hi There"),
                  "00af6c42340b99e2e1d9a1cdf1547be431fe2e9bab3215c68d013ba858891927"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
