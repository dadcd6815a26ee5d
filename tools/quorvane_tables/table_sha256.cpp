/*
 * Computes a SHA-256 digest with nettle's init, update and digest calls and returns it as 64
 * lower-case hexadecimal characters.
 */
#include "table_sha256.h"

#include <nettle/sha2.h>

namespace qvt {

std::string sha256_hex(const std::vector<uint8_t>& data) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), data.data());
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);

    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * SHA256_DIGEST_SIZE);
    for (uint8_t b : digest) {
        // The high nibble comes first, so the byte 0xab becomes "ab".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace qvt
