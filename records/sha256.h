// SHA-256 for the firmware image's fingerprint in every record (nettle underneath), whole
// or fed piece by piece as the image is read.
#pragma once
#include <cstddef>

#include "records/records.h"

struct RecSha256Ctx {
    alignas(16) unsigned char opaque[128];
};

void rec_sha256_init(RecSha256Ctx *c);
void rec_sha256_update(RecSha256Ctx *c, const void *data, size_t len);
[[nodiscard]] RecSha256 rec_sha256_final(RecSha256Ctx *c);
[[nodiscard]] RecSha256 rec_sha256(const void *data, size_t len);
