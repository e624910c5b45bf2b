#pragma once
// SHA-256 (FIPS 180-4), the digest of the verified cache: the packer computes it for every file
// it packs, the launcher for every file it finds in a cache entry. Portable (no Windows header):
// the packer builds it for Linux and Windows alike. A non-cryptographic hash would let a planted
// file be made to collide with a packed one.
#include <stddef.h>
#include <stdint.h>

enum { SHA256_DIGEST_SIZE = 32, SHA256_BLOCK_SIZE = 64 };

struct Sha256 {
  uint32_t state[8];
  uint64_t length;                           // bytes taken in so far
  unsigned char block[SHA256_BLOCK_SIZE];    // a block not yet complete
  size_t block_used;
};

void sha256_begin(Sha256 *sha);
void sha256_add(Sha256 *sha, const void *data, size_t size);
// Writes the 32-byte digest; sha must be begun again before further use.
void sha256_end(Sha256 *sha, unsigned char *digest);

// One call for bytes held whole.
void sha256_digest(const void *data, size_t size, unsigned char *digest);

// The portable compression function over whole 64-byte blocks. sha256_add uses the processor's
// SHA instructions instead where it has them; tests run this one against them.
void sha256_portable_blocks(uint32_t *state, const unsigned char *data, size_t blocks);
