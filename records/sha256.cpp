// SHA-256 through nettle, kept behind our own small interface so that no other folder
// needs nettle's headers.
#include "records/sha256.h"

#include <nettle/sha2.h>

#include <new>

static_assert(sizeof(sha256_ctx) <= sizeof(RecSha256Ctx::opaque));

static sha256_ctx *rec_sha_ctx(RecSha256Ctx *c) { return std::launder(reinterpret_cast<sha256_ctx *>(c->opaque)); }

void rec_sha256_init(RecSha256Ctx *c) { sha256_init(new (c->opaque) sha256_ctx); }

void rec_sha256_update(RecSha256Ctx *c, const void *data, size_t len) {
    sha256_update(rec_sha_ctx(c), len, static_cast<const uint8_t *>(data));
}

RecSha256 rec_sha256_final(RecSha256Ctx *c) {
    RecSha256 d;
    sha256_digest(rec_sha_ctx(c), SHA256_DIGEST_SIZE, d.data());
    return d;
}

RecSha256 rec_sha256(const void *data, size_t len) {
    RecSha256Ctx c;
    rec_sha256_init(&c);
    rec_sha256_update(&c, data, len);
    return rec_sha256_final(&c);
}
