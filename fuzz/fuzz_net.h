// The network of the fuzz targets: the in-process test pipe, whose every send the input
// answers with frames. A record of the input says what comes back for one request: raw
// frame bytes, an IPX packet, a reply made from the request with fuzzed fields, or the
// reply a well-behaved tester or unit would give, cut short or changed on request.
#pragma once
#include <cstdint>

#include "fuzz/fuzz_support.h"

// The tester and the unit as the well-behaved replies present them.
struct FzDevices {
    uint8_t tester[6];
    uint8_t unit[6];        // the unit's address now; a MAC write changes it
    uint8_t port_types[4];  // the tester's port records: 'P', 'S', 'U' or another letter
    uint16_t num_of_port;   // NumOfPort the tester reports
    uint8_t tester_caps;    // Protocol[1] of the tester: 0x80 BNC, 0x40 10/100
    uint8_t unit_fw[2];     // the unit's firmware, major and minor
    char unit_model[32];
};
FzDevices fz_devices_default();

// Hands the driver the fuzz pipe, answering from `in` (which must outlive the run) with
// the devices given. Call after fz_station_start.
void fz_net_start(FzIn *in, const FzDevices &devices);
// Takes the pipe back from the driver and frees what it holds (after the run).
void fz_net_stop();
// For targets that start inside the flow: the station's address and socket as start-up
// leaves them, and the tester of the devices as the search would have found it.
void fz_net_station_ready();

// Records, one or more per send, each starting with a byte whose low three bits are the
// kind and whose upper five bits are the kind's flags:
//   0 end of this send's frames
//   1 raw frame: length (LE16), bytes
//   2 IPX packet in a frame to the station, from the addressee: length (LE16), bytes;
//     flags & 3 the frame type
//   3 reply made from the request: [codes 4] [IPX Length 2] [source node 6]
//     [ConnectionID 2] [frame type 1], as flags bits 0-4 say, then Status (1 byte),
//     body length (LE16) and the body (as much of it as the input still holds)
//   4 the well-behaved reply: [cut to N message bytes, LE16] [XOR byte at offset:
//     offset LE16, value] [Status 1] [IPX Length LE16] as flags bits 0-3 say; flag bit 4
//     sends it from a node one bit off the addressee's
//   5 the well-behaved reply to this send and to the next N (1 byte)
//   6 a key typed while the station waits (1 byte, as fz_key_code)
//   7 the well-behaved reply, then the end
// When the input has nothing left for a send, no frame comes back and ESC is typed, so
// a station that waits for the network finds its way out.
struct FzNetStats {
    uint32_t sends, frames, dry_sends;
};
FzNetStats fz_net_stats();

// The check of the current unit (its pass runs from the station's ping to the tester)
// whose one reply came cut short of the fields it reads: "identification" (through
// ServerStatus[0]), "printer status" (through PrinterStatus), "received print data"
// (through the compared pattern), "server name" (after a factory reset: its 20 bytes).
// nullptr while there is none. Such a unit must not pass.
const char *fz_net_cut_check();
// Traps with `what` (a pass the station gave) when such a check exists.
void fz_net_fail_if_cut(const char *what);
// Whether the OK banner of a passed unit stands on the screen.
bool fz_ok_banner_shown();
