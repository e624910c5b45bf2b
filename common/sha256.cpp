// SHA-256: the portable compression function, and the x86-64 SHA extensions where the processor
// has them (chosen once, by CPUID). Both give the same digest; the test vectors run through
// whichever the machine picks, and sha256_portable_blocks is there for the tests to run the
// other.
#include "common/sha256.h"

#include <string.h>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define OMBRIX_SHA256_X86 1
#endif

static const uint32_t ROUND_CONSTANTS[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay within 1 to 31, as a shift by 32 is undefined in C++; the callers pass 2 to 25.
static inline uint32_t rotate_right(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Reads byte by byte, so neither the alignment of p nor the machine's byte order matters: 61 62 63
// 80 gives 0x61626380.
static inline uint32_t load_be32(const unsigned char *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

// Updates state in place and reads blocks * 64 bytes from data; with zero blocks the state stays
// as it was.
void sha256_portable_blocks(uint32_t *state, const unsigned char *data, size_t blocks) {
  for (; blocks > 0; blocks--, data += SHA256_BLOCK_SIZE) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = load_be32(data + 4 * i);
    // Each new word draws on words 16, 15, 7 and 2 places back: w[16] comes from w[0], w[1], w[9]
    // and w[14].
    for (int i = 16; i < 64; i++) {
      uint32_t s0 = rotate_right(w[i - 15], 7) ^ rotate_right(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotate_right(w[i - 2], 17) ^ rotate_right(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; i++) {
      uint32_t s1 = rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25);
      // Takes f's bit where e has a 1 and g's bit where it has a 0.
      uint32_t choice = (e & f) ^ (~e & g);
      uint32_t t1 = h + s1 + choice + ROUND_CONSTANTS[i] + w[i];
      uint32_t s0 = rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22);
      uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = s0 + majority;
      // The order matters: each variable takes its neighbour's value before that neighbour is
      // overwritten, and e reads d before d becomes c.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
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

#ifdef OMBRIX_SHA256_X86
// The SHA extensions' round instructions take the state as the two halves ABEF and CDGH and four
// message words at a time; the schedule is built with sha256msg1/msg2 alongside the rounds.
__attribute__((target("sha,sse4.1"))) static void sha256_x86_blocks(uint32_t *state,
                                                                     const unsigned char *data,
                                                                     size_t blocks) {
  // Reverses the bytes within each 32-bit lane, doing for four words what load_be32 does for one.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i dcba = _mm_loadu_si128((const __m128i *)&state[0]);
  __m128i hgfe = _mm_loadu_si128((const __m128i *)&state[4]);
  // Names list lanes from high to low, so state[0] is the lowest lane of dcba. Swapping neighbours
  // gives cdab and reversing gives efgh; their halves then join into abef and cdgh.
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
  __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
  __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);
  for (; blocks > 0; blocks--, data += SHA256_BLOCK_SIZE) {
    __m128i abef_saved = abef, cdgh_saved = cdgh;
    __m128i message[4];
    for (int i = 0; i < 4; i++) {
      message[i] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(data + 16 * i)), byte_swap);
    }
    for (int group = 0; group < 16; group++) {
      __m128i words = message[group & 3];
      __m128i sum = _mm_add_epi32(words, _mm_loadu_si128((const __m128i *)&ROUND_CONSTANTS[4 * group]));
      // Two rounds return the new ABEF, while the old ABEF becomes the new CDGH. The variables
      // thus trade roles here, and the second call trades them back. Each call uses only the low
      // two lanes of sum, so 0x0E brings the upper two down.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, sum);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(sum, 0x0E));
      // Groups 12 to 15 use words 48 to 63, which groups 8 to 11 have already made.
      if (group < 12) {
        // The schedule's words 4 (group + 4) .. 4 (group + 4) + 3 replace the oldest four.
        __m128i next = _mm_sha256msg1_epu32(message[group & 3], message[(group + 1) & 3]);
        // Adds the words 7 places back: in group 0, which makes w[16] to w[19], the shift by one
        // lane picks w[9] to w[12].
        next = _mm_add_epi32(next, _mm_alignr_epi8(message[(group + 3) & 3], message[(group + 2) & 3], 4));
        message[group & 3] = _mm_sha256msg2_epu32(next, message[(group + 3) & 3]);
      }
    }
    abef = _mm_add_epi32(abef, abef_saved);
    cdgh = _mm_add_epi32(cdgh, cdgh_saved);
  }
  // Undoes the lane arrangement made before the loop, so state leaves in the same order as from
  // the portable function.
  __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128((__m128i *)&state[0], _mm_blend_epi16(feba, dchg, 0xF0));
  _mm_storeu_si128((__m128i *)&state[4], _mm_alignr_epi8(dchg, feba, 8));
}

static bool has_sha_extensions(void) {
  unsigned int a = 0, b = 0, c = 0, d = 0;
  // The byte shuffle and alignr need SSSE3 and the blend SSE4.1, so the SHA bit alone is not
  // enough.
  if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_SSE4_1) == 0 || (c & bit_SSSE3) == 0) return false;
  // Leaf 7 holds the SHA bit and may be read only if the processor reports leaves that high.
  if (__get_cpuid_max(0, NULL) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & (1u << 29)) != 0;
}
#endif

typedef void (*BlockFunction)(uint32_t *, const unsigned char *, size_t);

static BlockFunction block_function(void) {
#ifdef OMBRIX_SHA256_X86
  static int chosen = -1;  // a race only computes the same answer twice
  if (chosen < 0) chosen = has_sha_extensions() ? 1 : 0;
  if (chosen == 1) return sha256_x86_blocks;
#endif
  return sha256_portable_blocks;
}

void sha256_begin(Sha256 *sha) {
  static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(sha->state, initial, sizeof initial);
  sha->length = 0;
  sha->block_used = 0;
}

void sha256_add(Sha256 *sha, const void *data, size_t size) {
  const unsigned char *bytes = (const unsigned char *)data;
  BlockFunction blocks = block_function();
  sha->length += size;
  // Fills a partial block first, since bytes must be hashed in order. With 60 bytes held and 10
  // added, 4 complete the block and 6 are left for the end.
  if (sha->block_used > 0) {
    size_t take = SHA256_BLOCK_SIZE - sha->block_used;
    if (take > size) take = size;
    memcpy(sha->block + sha->block_used, bytes, take);
    sha->block_used += take;
    bytes += take;
    size -= take;
    // Without this return, the final memcpy would reset block_used and lose the bytes gathered so
    // far.
    if (sha->block_used < SHA256_BLOCK_SIZE) return;
    blocks(sha->state, sha->block, 1);
    sha->block_used = 0;
  }
  size_t whole = size / SHA256_BLOCK_SIZE;
  if (whole > 0) {
    // Whole blocks are hashed straight from the caller's memory, without passing through
    // sha->block.
    blocks(sha->state, bytes, whole);
    bytes += whole * SHA256_BLOCK_SIZE;
    size -= whole * SHA256_BLOCK_SIZE;
  }
  // At most 63 bytes remain, so block_used is below the block size whenever a call returns.
  memcpy(sha->block, bytes, size);
  sha->block_used = size;
}

void sha256_end(Sha256 *sha, unsigned char *digest) {
  // Taken before the padding goes through sha256_add, which adds to length.
  uint64_t bits = sha->length * 8;
  unsigned char padding[SHA256_BLOCK_SIZE + 8] = {0x80};
  // Ends the message 8 bytes short of a block boundary, leaving room for the length. With 3 bytes
  // held pad is 53, and 3 + 53 + 8 = 64; with 60 it is 60, and the total is 128. The extremes are
  // 1 (55 held), which still fits the 0x80 byte, and 64 (56 held), which fills the array exactly.
  size_t pad = (sha->block_used < 56 ? 56 : 120) - sha->block_used;
  for (int i = 0; i < 8; i++) padding[pad + i] = (unsigned char)(bits >> (56 - 8 * i));
  sha256_add(sha, padding, pad + 8);
  // The padding completed the last block, so state is final here; its words go out high byte
  // first.
  for (int i = 0; i < 8; i++) {
    digest[4 * i] = (unsigned char)(sha->state[i] >> 24);
    digest[4 * i + 1] = (unsigned char)(sha->state[i] >> 16);
    digest[4 * i + 2] = (unsigned char)(sha->state[i] >> 8);
    digest[4 * i + 3] = (unsigned char)sha->state[i];
  }
}

void sha256_digest(const void *data, size_t size, unsigned char *digest) {
  Sha256 sha;
  sha256_begin(&sha);
  sha256_add(&sha, data, size);
  sha256_end(&sha, digest);
}
