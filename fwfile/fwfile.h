// The firmware image file: the typed name, the size check and the three signed blocks,
// and the stream that every transfer reads the image from.
#pragma once
#include <cstdint>

#include "fileio/file.h"
#include "settings/settings.h"

constexpr long FW_IMAGE_SIZE = 524288;
extern char filename[128];
extern PlatFile *f_handle;

[[nodiscard]] int16_t GetFirmwareFile();
// Opens the image at `path` as f_handle, closing the one open before; false when it
// cannot be opened or is not a regular file.
[[nodiscard]] bool fw_open_image(const char *path);
// Closes f_handle, when it is open.
void fw_close_image();
void fw_reset();  // no image open, no name
[[nodiscard]] int16_t DoCheckDownloadBlock();
[[nodiscard]] int16_t CheckDownloadBlock();
