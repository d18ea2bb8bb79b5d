// The firmware image: its validation at start-up and its block-wise transfer to a unit.
#pragma once
#include <cstdint>
#include <cstdio>
#include "ipxapic/ipxapic.h"

constexpr long FW_IMAGE_SIZE = 524288;
extern char filename[128];
extern FILE *f_handle;

int16_t GetFirmwareFile();
// Opens the image at `path` as f_handle, closing the one open before; false when it
// cannot be opened. Every transfer reads it through in 1 KB pieces, so the stream
// reads 64 KB at a time.
bool fw_open_image(const char *path);
int16_t DoCheckDownloadBlock();
int16_t CheckDownloadBlock();

int16_t download_file();
int16_t DownloadFirmware(const BYTE *immednode);
int16_t DoDownloadFirmware(const BYTE *immednode);
int16_t DownloadDataToServer(const BYTE *immednode);

// Shows the share of the image sent after `blocks_done` acknowledged blocks, "%3d%%" at
// row 24, column 75.
void fw_show_progress(int16_t blocks_done);
