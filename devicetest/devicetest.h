// The test of one unit: identification, model and server-name checks, print port
// loopback, network media, the banner and the operator's decision.
#pragma once
#include <cstddef>
#include <cstdint>
#include "ipxapic/ipxapic.h"

extern BYTE pData[512];
extern uint16_t pData_len;
void prepare_test_data(uint8_t start);
void devtest_reset();  // the test pattern cleared
[[nodiscard]] int16_t PrintPortTest(const BYTE *sendnode, const BYTE *rcvnode, int16_t port);
[[nodiscard]] int16_t PrintPortSend(const BYTE *immednode, int16_t port);
[[nodiscard]] int16_t PrintTest(const BYTE *immednode, int16_t port);
[[nodiscard]] int16_t SendDataToServer(int16_t i, const BYTE *immednode);
[[nodiscard]] int16_t PrintPortRcv(const BYTE *immednode, int16_t port);
[[nodiscard]] int16_t GetPrinterStatus(const BYTE *immednode, int16_t port);

[[nodiscard]] int16_t SelectModelName();
[[nodiscard]] int16_t CheckMac(const BYTE *macid, char *name);
[[nodiscard]] int16_t CheckServerName(const BYTE *macid, int16_t delay, int16_t continuetime);

[[nodiscard]] int16_t device_test(const BYTE *macid, int16_t factoryreset);
[[nodiscard]] int16_t next_test(const BYTE *macid, int16_t err, int16_t srverr);

// ---- helpers of this module, exposed for tests and for other callers ------------------

// The model list of the selection screen: up to 40 entries of at most 34 characters.
constexpr int MODEL_MAX_ENTRIES = 40;
constexpr int MODEL_ENTRY_LEN = 35;  // 34 characters and the terminating zero
struct ModelList {
    char entry[MODEL_MAX_ENTRIES][MODEL_ENTRY_LEN];
    int16_t count;
};
// Splits the bytes of a model list file into entries (pieces of at most 34 bytes up to
// a line feed, each cut at CR, FF or 0x1A; an empty entry ends the list). Returns count.
[[nodiscard]] int16_t model_parse_list(const BYTE *data, size_t len, ModelList *list);
// Reads the model list file at `path`: -1 when it cannot be opened, else the count.
[[nodiscard]] int16_t model_read_file(const char *path, ModelList *list);

// The server name of a device record: the 20 bytes from ServerName on (running into
// Location), up to the first zero, in a terminated buffer.
void devtest_server_name(const DeviceInformation *info, char out[21]);
// The server-name rule: 0 when the last six characters of `name` are the hex digits of
// the MAC address's last three bytes, whatever their case (they are turned to upper case
// in place); -1 otherwise, also for a name shorter than six characters.
[[nodiscard]] int16_t devtest_check_name(const BYTE *macid, char *name);
