/*
 * Computes SHA-256 in three ways: through OpenSSL for one-shot and streamed input, and through its
 * own block functions for many messages that share a prefix. The prefix classes compress the
 * prefix's whole blocks once and start each message from that saved state. Sha256ManyWithPrefix
 * also lays out the padding once, as its tails have one size, and hashes messages in groups of 2,
 * 8 or 16 where the CPU allows; whatever a group cannot take goes one by one through
 * Sha256WithPrefix. Every route must give the same digest, so a change to the padding or the
 * rounds has to be made in all of them. The end of the code turns digests to hex and back.
 */
#include "contract/hashing/sha256.h"

#include "contract/hashing/sha256_many.h"

#include <openssl/evp.h>

#include <bit>
#include <new>
#include <optional>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kw {

namespace {

// The algorithm is looked up once: OpenSSL's one-shot and implicit lookups fetch it from the
// provider on every call, which costs more than hashing a short input.
const EVP_MD* sha256_method() {
  // A local static is initialised once even when threads race to it. The method is never freed, so
  // contexts on any thread can go on using it.
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

// OpenSSL answers memory it was refused with a failed call, and a context whose set-up failed
// must not be used (its state is missing): the digest ends as any refused allocation does.
void digest_step(int done) {
  // OpenSSL's digest calls return 1 for success.
  if (done != 1) throw std::bad_alloc();
}

EVP_MD_CTX* new_context() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) throw std::bad_alloc();
  return ctx;
}

// One reusable context per thread for the one-shot digests; one refused its memory is made again
// by the next digest.
Sha256Digest digest_once(const void* data, size_t size) {
  struct Context {
    EVP_MD_CTX* ctx = nullptr;
    // Runs as the thread ends; freeing a null context does nothing, which covers a thread whose
    // allocation was refused.
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Context context;
  // If new_context throws, the pointer is still null, and the thread's next digest tries again.
  if (context.ctx == nullptr) context.ctx = new_context();
  Sha256Digest out{};
  unsigned int length = 0;
  // Starting afresh drops whatever an earlier digest left in the context, even one that threw half
  // way.
  digest_step(EVP_DigestInit_ex2(context.ctx, sha256_method(), nullptr));
  digest_step(EVP_DigestUpdate(context.ctx, data, size));
  digest_step(EVP_DigestFinal_ex(context.ctx, out.data(), &length));
  return out;
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) { return digest_once(bytes.data(), bytes.size()); }

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  return digest_once(bytes.data(), bytes.size());
}

void Sha256Hasher::ContextDeleter::operator()(void* context) const {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context));
}

// The hasher is ready for update as soon as it is made. If the set-up throws, context_ is already
// built and frees the context.
Sha256Hasher::Sha256Hasher() : context_(new_context()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(context_.get());
  digest_step(EVP_DigestInit_ex2(ctx, sha256_method(), nullptr));
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view bytes) {
  auto* ctx = static_cast<EVP_MD_CTX*>(context_.get());
  digest_step(EVP_DigestUpdate(ctx, bytes.data(), bytes.size()));
}

void Sha256Hasher::update(std::span<const uint8_t> bytes) {
  auto* ctx = static_cast<EVP_MD_CTX*>(context_.get());
  digest_step(EVP_DigestUpdate(ctx, bytes.data(), bytes.size()));
}

// Ends the current message and starts a new one, so the same hasher can be used again at once. A
// throw from the restart loses the digest just computed.
Sha256Digest Sha256Hasher::finish() {
  Sha256Digest out{};
  auto* ctx = static_cast<EVP_MD_CTX*>(context_.get());
  unsigned int length = 0;
  digest_step(EVP_DigestFinal_ex(ctx, out.data(), &length));
  digest_step(EVP_DigestInit_ex2(ctx, sha256_method(), nullptr));
  return out;
}

namespace {

// The alignment is required: the SHA-instruction code reads four constants at a time with an
// aligned load.
alignas(16) constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The state before a message's first block. Both prefix classes begin here, and compression
// updates a copy of it.
constexpr std::array<uint32_t, 8> kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372,
                                                   0xa54ff53a, 0x510e527f, 0x9b05688c,
                                                   0x1f83d9ab, 0x5be0cd19};

// `n` must be from 1 to 31, as a shift by 32 is undefined. For example, rotr(1, 7) is 0x02000000.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// A block's 64 message schedule words.
std::array<uint32_t, 64> message_schedule(const uint8_t* data) {
  // Left uninitialised, because the two loops between them write all 64 words.
  std::array<uint32_t, 64> w;
  for (int i = 0; i < 16; ++i) {
    // Words are read high byte first whatever the machine's order: bytes 61 62 63 80 give
    // 0x61626380.
    w[i] = uint32_t{data[4 * i]} << 24 | uint32_t{data[4 * i + 1]} << 16 |
           uint32_t{data[4 * i + 2]} << 8 | uint32_t{data[4 * i + 3]};
  }
  // Each word needs those 16, 15, 7 and 2 places before it, so the loop must run upwards.
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  return w;
}

// Updates `state` in place from `blocks` blocks of 64 bytes. It needs no CPU feature, and the
// faster routes must agree with it bit for bit.
void compress_portable(uint32_t* state, const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    const std::array<uint32_t, 64> w = message_schedule(data);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
      // The term (e & f) ^ (~e & g) takes f's bit where e has a 1 and g's where it has a 0.
      const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          kRoundConstants[i] + w[i];
      // The last term is the bitwise majority: a bit is set where at least two of a, b and c have
      // it.
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's old value before that neighbour is
      // overwritten, and e needs d before d becomes c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the state it started from, wrapping at 32 bits, which chains
    // one block to the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

// A block's 64 schedule words, each added to its round constant.
std::array<uint32_t, 64> scheduled_words(const uint8_t* data) {
  // Saves the rounds both steps when one block is used for many messages.
  std::array<uint32_t, 64> w = message_schedule(data);
  for (int i = 0; i < 64; ++i) w[i] += kRoundConstants[i];
  return w;
}

// What every message of one batch shares: the padded end with room for its tail.
struct ManyEnds {
  // The pointers are borrowed from the Sha256ManyWithPrefix that starts the batch and are used
  // only during that call.
  const uint32_t* midstate;       // after the prefix's whole blocks
  const uint8_t* end;             // 128 bytes: the prefix's rest, the tail's room, the padding
  size_t rest_size;               // where the tail goes in `end`
  size_t tail_size;
  size_t blocks;                  // blocks of `end` the tails reach
  const uint32_t* constant_last;  // one more block past them, scheduled, or null
};

#if defined(__x86_64__)
// True only if the CPU has all three instruction sets that the SHA functions below are compiled
// for.
bool cpu_has_sha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Both flags are kept now because the next query overwrites `c`.
  const bool ssse3 = (c & bit_SSSE3) != 0;
  const bool sse41 = (c & bit_SSE4_1) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & bit_SHA) != 0;
}

// The same rounds on the SHA instructions: the state is held as ABEF/CDGH word pairs, which
// is the layout the round instruction takes.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_instructions(uint32_t* state,
                                                                           const uint8_t* data,
                                                                           size_t blocks) {
  // Reverses the bytes within each 32-bit word, as the message is big-endian and the registers are
  // not.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  // Read from the lowest word up, a b c d becomes b a d c here and e f g h becomes h g f e on the
  // next line. The align then joins f e b a, and the blend h g d c.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  cdgh = _mm_shuffle_epi32(cdgh, 0x1B);
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    // Kept to be added back after the 64 rounds.
    const __m128i abef_before = abef;
    const __m128i cdgh_before = cdgh;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                              byte_swap);
    }
#pragma GCC unroll 16
    // Each turn does four rounds, so 16 turns make 64. With the loop unrolled, the `i & 3` indices
    // become constants.
    for (int i = 0; i < 16; ++i) {
      __m128i message = _mm_add_epi32(
          w[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * i)));
      // One instruction does two rounds and returns the new ABEF, while the old ABEF is by then
      // the new CDGH. The two variables therefore swap roles here, and the second call swaps them
      // back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, message);
      // The round instruction reads only the low two words, so the high two are moved down for the
      // next two rounds.
      message = _mm_shuffle_epi32(message, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, message);
      // `w` is a ring of the latest 16 schedule words. Turn i replaces the four it has just used
      // with the words 16 places later: turn 0 makes words 16 to 19 and turn 11 makes 60 to 63, so
      // the last four turns need no more.
      if (i < 12) {  // the next four schedule words
        __m128i next = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
        // The align picks the words seven places back: for words 16 to 19 those are 9 to 12, which
        // straddle two registers.
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
        w[i & 3] = _mm_sha256msg2_epu32(next, w[(i + 3) & 3]);
      }
    }
    abef = _mm_add_epi32(abef, abef_before);
    cdgh = _mm_add_epi32(cdgh, cdgh_before);
  }
  // Undoes the layout: the reversal gives a b e f and the pair swap g h c d, from which the blend
  // takes a b c d and the align e f g h.
  tmp = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_blend_epi16(tmp, cdgh, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), _mm_alignr_epi8(cdgh, tmp, 8));
}
// Two messages' blocks side by side. A round instruction waits on the one before it, so the
// rounds of one message alone leave the unit idle between them; the other message's fill it.
// `constant_last`, when given, is one more block both messages end with, as its 64 schedule
// words already added to the round constants.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_two_sha_instructions(
    uint32_t* const states[2], const uint8_t* const data[2], size_t blocks,
    const uint32_t* constant_last) {
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i abef[2];
  __m128i cdgh[2];
#pragma GCC unroll 2
  // The same change of layout as in compress_sha_instructions, once for each message.
  for (int m = 0; m < 2; ++m) {
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[m]));
    cdgh[m] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(states[m] + 4));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);
    cdgh[m] = _mm_shuffle_epi32(cdgh[m], 0x1B);
    abef[m] = _mm_alignr_epi8(tmp, cdgh[m], 8);
    cdgh[m] = _mm_blend_epi16(cdgh[m], tmp, 0xF0);
  }
  // Both messages must have the same number of blocks, as they go through every round together.
  for (size_t block = 0; block < blocks; ++block) {
    __m128i abef_before[2];
    __m128i cdgh_before[2];
    __m128i w[2][4];
#pragma GCC unroll 2
    for (int m = 0; m < 2; ++m) {
      abef_before[m] = abef[m];
      cdgh_before[m] = cdgh[m];
      for (int i = 0; i < 4; ++i) {
        w[m][i] = _mm_shuffle_epi8(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data[m] + 64 * block + 16 * i)),
            byte_swap);
      }
    }
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      const __m128i constants =
          _mm_load_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * i));
#pragma GCC unroll 2
      // The two messages alternate inside each turn rather than running one after the other; this
      // interleaving is where the gain comes from.
      for (int m = 0; m < 2; ++m) {
        __m128i message = _mm_add_epi32(w[m][i & 3], constants);
        cdgh[m] = _mm_sha256rnds2_epu32(cdgh[m], abef[m], message);
        message = _mm_shuffle_epi32(message, 0x0E);
        abef[m] = _mm_sha256rnds2_epu32(abef[m], cdgh[m], message);
        // The same ring of schedule words as in the single-message function, with a ring for each
        // message.
        if (i < 12) {
          __m128i next = _mm_sha256msg1_epu32(w[m][i & 3], w[m][(i + 1) & 3]);
          next = _mm_add_epi32(next, _mm_alignr_epi8(w[m][(i + 3) & 3], w[m][(i + 2) & 3], 4));
          w[m][i & 3] = _mm_sha256msg2_epu32(next, w[m][(i + 3) & 3]);
        }
      }
    }
#pragma GCC unroll 2
    for (int m = 0; m < 2; ++m) {
      abef[m] = _mm_add_epi32(abef[m], abef_before[m]);
      cdgh[m] = _mm_add_epi32(cdgh[m], cdgh_before[m]);
    }
  }
  // This block needs no byte swap, schedule or constants, and one load serves both messages. The
  // states still differ, so each goes through its own rounds.
  if (constant_last != nullptr) {
    const __m128i abef_before[2] = {abef[0], abef[1]};
    const __m128i cdgh_before[2] = {cdgh[0], cdgh[1]};
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      const __m128i words =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(constant_last + 4 * i));
      // The second pair of words, shuffled once for both messages.
      const __m128i high = _mm_shuffle_epi32(words, 0x0E);
#pragma GCC unroll 2
      for (int m = 0; m < 2; ++m) {
        cdgh[m] = _mm_sha256rnds2_epu32(cdgh[m], abef[m], words);
        abef[m] = _mm_sha256rnds2_epu32(abef[m], cdgh[m], high);
      }
    }
#pragma GCC unroll 2
    for (int m = 0; m < 2; ++m) {
      abef[m] = _mm_add_epi32(abef[m], abef_before[m]);
      cdgh[m] = _mm_add_epi32(cdgh[m], cdgh_before[m]);
    }
  }
#pragma GCC unroll 2
  // Back to a to h order in memory, as at the end of compress_sha_instructions.
  for (int m = 0; m < 2; ++m) {
    const __m128i tmp = _mm_shuffle_epi32(abef[m], 0x1B);
    const __m128i swapped = _mm_shuffle_epi32(cdgh[m], 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[m]), _mm_blend_epi16(tmp, swapped, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(states[m] + 4), _mm_alignr_epi8(swapped, tmp, 8));
  }
}

// The lane routes below hash a group of messages with one 32-bit lane per message, each
// register holding one state or schedule word of every message in the group. They need no SHA
// instructions, only vector ones.

bool cpu_has_avx2() {
  // Fills the data that the next line reads; this matters if the call comes during static
  // initialisation, before the runtime has done so itself.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool cpu_has_avx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

template <int kBits>
__attribute__((target("avx2"))) inline __m256i rotr_avx2(__m256i x) {
  // AVX2 has no 32-bit rotate, so two shifts make one. The count is a template parameter, so it is
  // a constant in both shifts.
  return _mm256_or_si256(_mm256_srli_epi32(x, kBits), _mm256_slli_epi32(x, 32 - kBits));
}

__attribute__((target("avx2"))) inline __m256i xor3_avx2(__m256i a, __m256i b, __m256i c) {
  return _mm256_xor_si256(_mm256_xor_si256(a, b), c);
}

// Eight rows of eight words to eight columns: row m word j goes to row j word m.
__attribute__((target("avx2"))) inline void transpose_avx2(__m256i r[8]) {
  // The unpack instructions work within each 128-bit half. After two passes, u[4k + c] holds word
  // c of rows 4k to 4k + 3 in its low half and word 4 + c of the same rows in its high half.
  __m256i t[8];
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm256_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm256_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  __m256i u[8];
  for (int k = 0; k < 2; ++k) {
    u[4 * k] = _mm256_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 1] = _mm256_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 2] = _mm256_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = _mm256_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
  }
  for (int c = 0; c < 4; ++c) {
    // 0x20 joins the two low halves, which gives word c of all eight rows; 0x31 joins the high
    // halves for word 4 + c.
    r[c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x20);
    r[4 + c] = _mm256_permute2x128_si256(u[c], u[4 + c], 0x31);
  }
}

// One block's rounds; `wk` holds each round's schedule word already added to its constant.
__attribute__((target("avx2"))) inline void rounds_avx2(__m256i state[8], const __m256i wk[64]) {
  __m256i a = state[0], b = state[1], c = state[2], d = state[3];
  __m256i e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    const __m256i s1 = xor3_avx2(rotr_avx2<6>(e), rotr_avx2<11>(e), rotr_avx2<25>(e));
    // Where e has a 1 the two g's cancel and leave f; where it has a 0, g stays.
    const __m256i ch = _mm256_xor_si256(g, _mm256_and_si256(e, _mm256_xor_si256(f, g)));
    const __m256i t1 = _mm256_add_epi32(_mm256_add_epi32(h, wk[i]), _mm256_add_epi32(s1, ch));
    const __m256i s0 = xor3_avx2(rotr_avx2<2>(a), rotr_avx2<13>(a), rotr_avx2<22>(a));
    // Flips b's bit only where both a and c differ from it, which gives the majority of the three.
    const __m256i maj =
        _mm256_xor_si256(b, _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_xor_si256(b, c)));
    h = g;
    g = f;
    f = e;
    e = _mm256_add_epi32(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm256_add_epi32(t1, _mm256_add_epi32(s0, maj));
  }
  const __m256i after[8] = {a, b, c, d, e, f, g, h};
  // Adds the state from before the block, lane by lane, so no message affects another.
  for (int k = 0; k < 8; ++k) state[k] = _mm256_add_epi32(state[k], after[k]);
}

// The digests of `count` tails, eight at a time; returns how many it did, leaving the rest.
__attribute__((target("avx2"))) size_t digests_avx2_lanes(const ManyEnds& s,
                                                          const uint8_t* tails, size_t count,
                                                          Sha256Digest* out) {
  constexpr size_t kLanes = 8;
  // One copy of the shared end per lane. Only the tail's bytes change between groups; the prefix's
  // rest and the padding stay as copied here.
  std::array<uint8_t, 128> ends[kLanes];
  for (auto& end : ends) std::memcpy(end.data(), s.end, end.size());
  __m256i last[64];
  if (s.constant_last != nullptr) {
    // The shared last block is the same in every lane, so each of its words is spread once, ahead
    // of all groups.
    for (int i = 0; i < 64; ++i) last[i] = _mm256_set1_epi32(static_cast<int>(s.constant_last[i]));
  }
  // Big-endian words: the bytes of each 32-bit word reversed.
  const __m256i byte_swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,
                                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  size_t i = 0;
  // Only full groups are taken: with 20 tails this does 16 and returns 16, and the caller hashes
  // the last four.
  for (; i + kLanes <= count; i += kLanes) {
    // With empty tails there is nothing to copy and `tails` is not read.
    if (s.tail_size > 0) {
      for (size_t m = 0; m < kLanes; ++m) {
        std::memcpy(ends[m].data() + s.rest_size, tails + (i + m) * s.tail_size, s.tail_size);
      }
    }
    __m256i state[8];
    // Every group starts again from the state after the prefix's whole blocks.
    for (int k = 0; k < 8; ++k) state[k] = _mm256_set1_epi32(static_cast<int>(s.midstate[k]));
    for (size_t block = 0; block < s.blocks; ++block) {
      __m256i w[64];
      // A 64-byte block is two rows of 32 bytes per message. Each half loads one row from all
      // eight messages and transposes it, so w[0] to w[7] and then w[8] to w[15] hold one schedule
      // word each, with a lane per message.
      for (int half = 0; half < 2; ++half) {
        for (size_t m = 0; m < kLanes; ++m) {
          w[8 * half + m] = _mm256_shuffle_epi8(
              _mm256_loadu_si256(
                  reinterpret_cast<const __m256i*>(ends[m].data() + 64 * block + 32 * half)),
              byte_swap);
        }
        transpose_avx2(w + 8 * half);
      }
      for (int j = 16; j < 64; ++j) {
        const __m256i s0 = xor3_avx2(rotr_avx2<7>(w[j - 15]), rotr_avx2<18>(w[j - 15]),
                                     _mm256_srli_epi32(w[j - 15], 3));
        const __m256i s1 = xor3_avx2(rotr_avx2<17>(w[j - 2]), rotr_avx2<19>(w[j - 2]),
                                     _mm256_srli_epi32(w[j - 2], 10));
        w[j] = _mm256_add_epi32(_mm256_add_epi32(w[j - 16], s0), _mm256_add_epi32(w[j - 7], s1));
      }
      // The constants go in only after the whole schedule is made, because later words are derived
      // from the bare ones.
      for (int j = 0; j < 64; ++j) {
        w[j] = _mm256_add_epi32(w[j], _mm256_set1_epi32(static_cast<int>(kRoundConstants[j])));
      }
      rounds_avx2(state, w);
    }
    if (s.constant_last != nullptr) rounds_avx2(state, last);
    // Turns the state from one register per word into one per message, so each can be stored as a
    // whole digest.
    transpose_avx2(state);
    for (size_t m = 0; m < kLanes; ++m) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i + m].data()),
                          _mm256_shuffle_epi8(state[m], byte_swap));
    }
  }
  return i;
}

// The same sixteen at a time. AVX-512 rotates in one instruction and takes any function of
// three inputs in one more, so a round costs about half the instructions on twice the lanes.
// GCC takes the undefined pass-through register of its unmasked shifts for a read of an
// uninitialized value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f"))) inline __m512i xor3_avx512(__m512i a, __m512i b, __m512i c) {
  // 0x96 is the truth table of a three-way XOR: the result is 1 where an odd number of inputs is
  // 1.
  return _mm512_ternarylogic_epi32(a, b, c, 0x96);
}

// Sixteen rows of sixteen words to sixteen columns: row m word j goes to row j word m.
__attribute__((target("avx512f"))) inline void transpose_avx512(__m512i r[16]) {
  __m512i t[16];
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_unpacklo_epi32(r[2 * k], r[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_epi32(r[2 * k], r[2 * k + 1]);
  }
  // Each 128-bit lane L of u[4k + c] now holds word 4L + c of rows 4k to 4k + 3.
  __m512i u[16];
  for (int k = 0; k < 4; ++k) {
    u[4 * k] = _mm512_unpacklo_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 1] = _mm512_unpackhi_epi64(t[4 * k], t[4 * k + 2]);
    u[4 * k + 2] = _mm512_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = _mm512_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
  }
  for (int c = 0; c < 4; ++c) {
    // 0x88 takes 128-bit lanes 0 and 2 of each source and 0xDD lanes 1 and 3. Two rounds of this
    // bring together the same lane of all four u registers: lane 0 goes to r[c], lane 1 to r[4 +
    // c], lane 2 to r[8 + c] and lane 3 to r[12 + c].
    const __m512i even_low = _mm512_shuffle_i32x4(u[c], u[4 + c], 0x88);
    const __m512i odd_low = _mm512_shuffle_i32x4(u[c], u[4 + c], 0xDD);
    const __m512i even_high = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0x88);
    const __m512i odd_high = _mm512_shuffle_i32x4(u[8 + c], u[12 + c], 0xDD);
    r[c] = _mm512_shuffle_i32x4(even_low, even_high, 0x88);
    r[8 + c] = _mm512_shuffle_i32x4(even_low, even_high, 0xDD);
    r[4 + c] = _mm512_shuffle_i32x4(odd_low, odd_high, 0x88);
    r[12 + c] = _mm512_shuffle_i32x4(odd_low, odd_high, 0xDD);
  }
}

// Big-endian words. A byte shuffle over the whole register would need AVX-512BW; two rotates
// and a bitwise select need only the foundation.
__attribute__((target("avx512f"))) inline __m512i byte_swap_avx512(__m512i x) {
  // 0xCA takes the left rotate's bits where the mask is 1 and the right rotate's elsewhere. For
  // 0x11223344 the rotates are 0x22334411 and 0x44112233, and the mix is 0x44332211.
  return _mm512_ternarylogic_epi32(_mm512_set1_epi32(0x00FF00FF), _mm512_rol_epi32(x, 8),
                                   _mm512_ror_epi32(x, 8), 0xCA);
}

__attribute__((target("avx512f"))) inline void rounds_avx512(__m512i state[8],
                                                             const __m512i wk[64]) {
  // The same steps as rounds_avx2, so a change to one belongs in the other.
  __m512i a = state[0], b = state[1], c = state[2], d = state[3];
  __m512i e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
  for (int i = 0; i < 64; ++i) {
    const __m512i s1 =
        xor3_avx512(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25));
    const __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xCA);  // e ? f : g
    const __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(h, wk[i]), _mm512_add_epi32(s1, ch));
    const __m512i s0 =
        xor3_avx512(_mm512_ror_epi32(a, 2), _mm512_ror_epi32(a, 13), _mm512_ror_epi32(a, 22));
    const __m512i maj = _mm512_ternarylogic_epi32(a, b, c, 0xE8);  // the majority
    h = g;
    g = f;
    f = e;
    e = _mm512_add_epi32(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm512_add_epi32(t1, _mm512_add_epi32(s0, maj));
  }
  const __m512i after[8] = {a, b, c, d, e, f, g, h};
  for (int k = 0; k < 8; ++k) state[k] = _mm512_add_epi32(state[k], after[k]);
}

// The digests of `count` tails, sixteen at a time; returns how many it did, leaving the rest.
__attribute__((target("avx512f"))) size_t digests_avx512_lanes(const ManyEnds& s,
                                                               const uint8_t* tails,
                                                               size_t count, Sha256Digest* out) {
  constexpr size_t kLanes = 16;
  std::array<uint8_t, 128> ends[kLanes];
  // As in the AVX2 function, the shared bytes are copied once and each group overwrites only the
  // tails.
  for (auto& end : ends) std::memcpy(end.data(), s.end, end.size());
  __m512i last[64];
  if (s.constant_last != nullptr) {
    for (int i = 0; i < 64; ++i) last[i] = _mm512_set1_epi32(static_cast<int>(s.constant_last[i]));
  }
  size_t i = 0;
  // Fewer than sixteen remaining tails are left to the caller, so a count of 15 returns 0.
  for (; i + kLanes <= count; i += kLanes) {
    if (s.tail_size > 0) {
      for (size_t m = 0; m < kLanes; ++m) {
        std::memcpy(ends[m].data() + s.rest_size, tails + (i + m) * s.tail_size, s.tail_size);
      }
    }
    // Sixteen rows although the state has eight words, because the transpose works on a square.
    __m512i state[16];
    for (int k = 0; k < 8; ++k) state[k] = _mm512_set1_epi32(static_cast<int>(s.midstate[k]));
    for (size_t block = 0; block < s.blocks; ++block) {
      __m512i w[64];
      // Here a register holds a message's whole block, so a single transpose yields the first
      // sixteen schedule words.
      for (size_t m = 0; m < kLanes; ++m) {
        w[m] = byte_swap_avx512(_mm512_loadu_si512(ends[m].data() + 64 * block));
      }
      transpose_avx512(w);
      for (int j = 16; j < 64; ++j) {
        const __m512i s0 = xor3_avx512(_mm512_ror_epi32(w[j - 15], 7),
                                       _mm512_ror_epi32(w[j - 15], 18),
                                       _mm512_srli_epi32(w[j - 15], 3));
        const __m512i s1 = xor3_avx512(_mm512_ror_epi32(w[j - 2], 17),
                                       _mm512_ror_epi32(w[j - 2], 19),
                                       _mm512_srli_epi32(w[j - 2], 10));
        w[j] = _mm512_add_epi32(_mm512_add_epi32(w[j - 16], s0), _mm512_add_epi32(w[j - 7], s1));
      }
      // A separate pass, since the schedule above must be complete before its words are changed.
      for (int j = 0; j < 64; ++j) {
        w[j] = _mm512_add_epi32(w[j], _mm512_set1_epi32(static_cast<int>(kRoundConstants[j])));
      }
      rounds_avx512(state, w);
    }
    if (s.constant_last != nullptr) rounds_avx512(state, last);
    // Rows past the eight state words are only room for the transpose.
    for (int k = 8; k < 16; ++k) state[k] = _mm512_setzero_si512();
    transpose_avx512(state);
    for (size_t m = 0; m < kLanes; ++m) {
      // After the transpose a message's eight words are in the low half of its register; the high
      // half comes from the zeroed rows and is dropped.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i + m].data()),
                          _mm512_castsi512_si256(byte_swap_avx512(state[m])));
    }
  }
  return i;
}
#pragma GCC diagnostic pop
#else
// Off x86-64 no CPU feature is reported, so fastest() ends at the portable route and set_route
// refuses the others.
bool cpu_has_sha() { return false; }
void compress_sha_instructions(uint32_t* state, const uint8_t* data, size_t blocks) {
  compress_portable(state, data, blocks);
}
void compress_two_sha_instructions(uint32_t* const states[2], const uint8_t* const data[2],
                                   size_t blocks, const uint32_t*) {
  compress_portable(states[0], data[0], blocks);
  compress_portable(states[1], data[1], blocks);
}
bool cpu_has_avx2() { return false; }
bool cpu_has_avx512() { return false; }
// Zero digests done means the caller's one-at-a-time loop takes the whole batch.
size_t digests_avx2_lanes(const ManyEnds&, const uint8_t*, size_t, Sha256Digest*) { return 0; }
size_t digests_avx512_lanes(const ManyEnds&, const uint8_t*, size_t, Sha256Digest*) { return 0; }
#endif

void compress(bool accelerated, uint32_t* state, const uint8_t* data, size_t blocks) {
  // With no blocks `data` is not read, so an empty prefix may come with a null pointer.
  if (blocks == 0) return;
  if (accelerated) {
    compress_sha_instructions(state, data, blocks);
  } else {
    compress_portable(state, data, blocks);
  }
}

}  // namespace

// The CPU is asked once, and the answer holds for the rest of the process.
bool Sha256WithPrefix::accelerated() {
  static const bool has = cpu_has_sha();
  return has;
}

// Can always turn the SHA instructions off, but turns them on only where the CPU has them.
void Sha256WithPrefix::set_accelerated(bool on) { accelerated_ = on && accelerated(); }

Sha256WithPrefix::Sha256WithPrefix(std::span<const uint8_t> prefix)
    : midstate_(kInitialState), prefix_size_(prefix.size()), accelerated_(accelerated()) {
  // Only whole blocks can be compressed ahead. A 150-byte prefix gives two of them and leaves 22
  // bytes in rest_, to be joined with the start of each tail.
  const size_t whole = prefix.size() / 64;
  compress(accelerated_, midstate_.data(), prefix.data(), whole);
  rest_size_ = prefix.size() - whole * 64;
  if (rest_size_ > 0) std::memcpy(rest_.data(), prefix.data() + whole * 64, rest_size_);
}

Sha256Digest Sha256WithPrefix::digest(std::span<const uint8_t> tail) const {
  // Works on a copy, so the saved state stays as it was and one object can hash any number of
  // tails.
  std::array<uint32_t, 8> state = midstate_;
  // Two blocks of room: up to 63 open bytes, the 0x80 marker and the 8-byte length may not fit in
  // one.
  std::array<uint8_t, 128> last;
  size_t filled = rest_size_;
  std::memcpy(last.data(), rest_.data(), rest_size_);
  const uint8_t* at = tail.data();
  size_t left = tail.size();
  // Completes the open block first, then compresses whole blocks straight from the tail without
  // copying them. With 22 bytes open and a tail of 150, 42 bytes fill the block, 64 are compressed
  // in place and 44 remain.
  if (filled + left >= 64) {
    const size_t take = 64 - filled;
    std::memcpy(last.data() + filled, at, take);
    compress(accelerated_, state.data(), last.data(), 1);
    at += take;
    left -= take;
    filled = 0;
    const size_t whole = left / 64;
    compress(accelerated_, state.data(), at, whole);
    at += whole * 64;
    left -= whole * 64;
  }
  // Fewer than 64 bytes are left on either path. The test also keeps an empty tail's pointer,
  // which may be null, out of memcpy.
  if (left > 0) std::memcpy(last.data() + filled, at, left);
  filled += left;
  last[filled++] = 0x80;
  // The length needs the last eight bytes of a block. With 55 open bytes the marker makes 56 and
  // one block is enough; with 56 it makes 57 and a second block is needed.
  const size_t end = filled <= 56 ? 64 : 128;
  std::memset(last.data() + filled, 0, end - filled);
  static_assert(std::endian::native == std::endian::little);
  // The length covers the whole message in bits, prefix included, and is stored high byte first;
  // the swap gives that order only on a little-endian machine, hence the assertion.
  const uint64_t bits = __builtin_bswap64((prefix_size_ + tail.size()) * 8);
  std::memcpy(last.data() + end - 8, &bits, 8);
  compress(accelerated_, state.data(), last.data(), end / 64);
  Sha256Digest out;
  for (size_t i = 0; i < 8; ++i) {
    // Digest bytes are the state words written high byte first.
    const uint32_t word = __builtin_bswap32(state[i]);
    std::memcpy(out.data() + 4 * i, &word, 4);
  }
  return out;
}

Sha256ManyWithPrefix::Sha256ManyWithPrefix(std::span<const uint8_t> prefix, size_t tail_size)
    : single_(prefix), tail_size_(tail_size), route_(fastest()) {
  const size_t whole = prefix.size() / 64;
  midstate_ = kInitialState;
  // The portable code gives the same state as any other route, so the midstate stays valid when
  // set_route changes the route later.
  compress_portable(midstate_.data(), prefix.data(), whole);
  rest_size_ = prefix.size() - whole * 64;
  const size_t size = rest_size_ + tail_size;
  // The rest and tail may take up to 119 bytes: with the marker and the length that fills the 128
  // exactly.
  if (size + 1 + 8 > end_.size()) return;  // long tails: one message at a time
  // Rounds up to whole blocks: a size of 55 needs 64 bytes and one block, while 56 needs 65 and
  // two.
  blocks_ = (size + 1 + 8 + 63) / 64;
  if (rest_size_ > 0) std::memcpy(end_.data(), prefix.data() + whole * 64, rest_size_);
  // The marker's place is fixed because all tails have one size. The bytes between it and the
  // length must be zero and are not written here, so end_ has to start out zeroed.
  end_[size] = 0x80;
  static_assert(std::endian::native == std::endian::little);
  // Counts the full prefix, including the blocks already folded into the midstate.
  const uint64_t bits = __builtin_bswap64((prefix.size() + tail_size) * 8);
  std::memcpy(end_.data() + blocks_ * 64 - 8, &bits, 8);
  // A last block the tails do not reach is the same for every message.
  if (blocks_ == 2 && size <= 64) last_words_ = scheduled_words(end_.data() + 64);
}

bool Sha256ManyWithPrefix::supported(Route route) {
  // Both checks run once, on the first call, whichever route is asked about.
  static const bool avx2 = cpu_has_avx2();
  static const bool avx512 = cpu_has_avx512();
  switch (route) {
    case Route::kPortable:
      return true;
    case Route::kShaPairs:
      return Sha256WithPrefix::accelerated();
    case Route::kAvx2Lanes:
      return avx2;
    case Route::kAvx512Lanes:
      return avx512;
  }
  return false;
}

Sha256ManyWithPrefix::Route Sha256ManyWithPrefix::fastest() {
  // The order is the preference: the first supported route wins, so lanes are chosen only on a CPU
  // without the SHA instructions.
  for (const Route route : {Route::kShaPairs, Route::kAvx512Lanes, Route::kAvx2Lanes}) {
    if (supported(route)) return route;
  }
  return Route::kPortable;
}

bool Sha256ManyWithPrefix::set_route(Route route) {
  // A refused route leaves the object as it was.
  if (!supported(route)) return false;
  route_ = route;
  // Keeps the one-at-a-time path in step: the portable route uses no SHA instructions at all,
  // while the lane routes may still use them for leftover messages.
  single_.set_accelerated(route != Route::kPortable);
  return true;
}

// `tails` holds `count` tails of tail_size_ bytes end to end, and out[i] receives the digest of
// the prefix followed by tail i. The route affects only the speed.
void Sha256ManyWithPrefix::digests(const uint8_t* tails, size_t count, Sha256Digest* out) const {
  size_t i = 0;
  const Route route = blocks_ > 0 ? route_ : Route::kPortable;  // long tails: one at a time
  if (route == Route::kShaPairs) {
    // Both copies are reused for all pairs, as only the tail's bytes differ between messages.
    std::array<uint8_t, 128> ends[2] = {end_, end_};
    // A precomputed last block is passed as its schedule instead of as bytes. With a size of 60,
    // blocks_ is 2, so one block is read from `ends` and the other comes from last_words_.
    const size_t blocks = last_words_ ? blocks_ - 1 : blocks_;
    const uint32_t* last = last_words_ ? last_words_->data() : nullptr;
    // Takes full pairs only; with an odd count the last message falls to the loop at the end.
    for (; i + 2 <= count; i += 2) {
      // Compression overwrites the states, so each pair needs fresh copies of the midstate.
      std::array<uint32_t, 8> states[2] = {midstate_, midstate_};
      if (tail_size_ > 0) {
        std::memcpy(ends[0].data() + rest_size_, tails + i * tail_size_, tail_size_);
        std::memcpy(ends[1].data() + rest_size_, tails + (i + 1) * tail_size_, tail_size_);
      }
      uint32_t* const state_of[2] = {states[0].data(), states[1].data()};
      const uint8_t* const data[2] = {ends[0].data(), ends[1].data()};
      compress_two_sha_instructions(state_of, data, blocks, last);
      for (size_t m = 0; m < 2; ++m) {
        for (size_t w = 0; w < 8; ++w) {
          const uint32_t word = __builtin_bswap32(states[m][w]);
          std::memcpy(out[i + m].data() + 4 * w, &word, 4);
        }
      }
    }
  } else if (route == Route::kAvx2Lanes || route == Route::kAvx512Lanes) {
    // Leaves a precomputed last block out of the block count, as the lane functions run it
    // separately.
    const ManyEnds shared{midstate_.data(),
                          end_.data(),
                          rest_size_,
                          tail_size_,
                          last_words_ ? blocks_ - 1 : blocks_,
                          last_words_ ? last_words_->data() : nullptr};
    i = route == Route::kAvx2Lanes ? digests_avx2_lanes(shared, tails, count, out)
                                   : digests_avx512_lanes(shared, tails, count, out);
  }
  // Continues where the groups stopped: of five messages on the pair route, four are done by then
  // and one is hashed here. On the portable route, or with long tails, `i` is still 0 and this
  // loop does them all.
  for (; i < count; ++i) {
    out[i] = single_.digest(std::span<const uint8_t>(tails + i * tail_size_, tail_size_));
  }
}

std::string hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high four bits come first, so 0xAF becomes "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string digest_hex(const Sha256Digest& digest) { return hex_lower(digest); }

namespace {
// Returns -1 for anything but a lower-case hex digit, upper-case letters included.
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

std::optional<Sha256Digest> parse_digest_hex(std::string_view text) {
  // Exactly two characters for each of the 32 bytes. With upper case refused as well, a digest has
  // a single accepted spelling, the one digest_hex writes.
  if (text.size() != 64) return std::nullopt;
  Sha256Digest out;
  for (size_t i = 0; i < 32; ++i) {
    const int hi = lower_hex_value(text[2 * i]);
    const int lo = lower_hex_value(text[2 * i + 1]);
    // Tested before the two halves are combined, as a -1 would otherwise be shifted into the byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool is_digest_hex(std::string_view text) { return parse_digest_hex(text).has_value(); }

}  // namespace kw
