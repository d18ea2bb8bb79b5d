// The firmware image: the typed name, the file read once into memory and checked there,
// the prompt that asks until a valid one is in, and the watch on the file behind it.
#pragma once
#include <cstdint>

#include "fileio/file.h"
#include "settings/settings.h"

constexpr long FW_IMAGE_SIZE = 524288;
extern char filename[128];
// Where the block checks stand in the image in memory.
extern long fw_pos;

// The prompt: 0 with a valid image read from the typed name, -1 with none in memory.
[[nodiscard]] int16_t GetFirmwareFile();
// Asks with the prompt (and "Invalid file !!!" after a refusal) until a valid image is
// in: 0, or -1 after ESC.
[[nodiscard]] int16_t fw_choose_image();
// Reads the whole file at `path` into memory as the image, dropping the one before;
// false when it cannot be opened or read, is not a regular file, or is far too long.
[[nodiscard]] bool fw_open_image(const char *path);
void fw_close_image();  // no image in memory
void fw_reset();        // no image, no name
[[nodiscard]] bool fw_image_open();
// The bytes every transfer sends: exactly what was read and checked.
[[nodiscard]] const BYTE *fw_image_bytes();
[[nodiscard]] long fw_image_len();  // 0 with no image
// Whether the file named `filename` still holds the image in memory: its device, inode,
// length and change times as read (settled), or, when any of them moved, the same bytes. False
// with no image, or when the file cannot be looked at.
[[nodiscard]] bool fw_image_unchanged();
[[nodiscard]] int16_t DoCheckDownloadBlock();
[[nodiscard]] int16_t CheckDownloadBlock();
