// The firmware transfer to one unit: the download request, the 512 acknowledged blocks,
// the progress in per cent and the operator's prompt after a failure.
#pragma once
#include <cstdint>

#include "fwfile/fwfile.h"

int16_t download_file();
[[nodiscard]] int16_t DownloadFirmware(const BYTE *immednode);
[[nodiscard]] int16_t DoDownloadFirmware(const BYTE *immednode);
[[nodiscard]] int16_t DownloadDataToServer(const BYTE *immednode);

// Shows the share of the image sent after `blocks_done` acknowledged blocks, "%3d%%" at
// row 24, column 75.
void fw_show_progress(int16_t blocks_done);
