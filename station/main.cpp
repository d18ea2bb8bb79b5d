// qcstation: the quality-control station's process entry point.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/version.h"
#include "station/station.h"

static const char qc_usage[] =
    "usage: qcstation BARCODE FDELAY SWDELAY UTPDELAY FACTORYWAIT CHECKNAME MACHEAD LOWMAC HIGHMAC PHASE "
    "[OPTIONS]\n"
    "       qcstation --help | --version\n"
    "\n"
    "  BARCODE      1: each unit's address is read from a barcode scanner (phase 2)\n"
    "  FDELAY       seconds, base of the waits after a MAC write and a download\n"
    "  SWDELAY      seconds added to those waits\n"
    "  UTPDELAY     seconds to wait after the UTP speed is switched\n"
    "  FACTORYWAIT  seconds to wait after a factory reset\n"
    "  CHECKNAME    1: the server name is checked against the address (phase 2)\n"
    "  MACHEAD      leading address bytes, hexadecimal pairs, up to 12 digits (phase 2)\n"
    "  LOWMAC       lowest value of the last three address bytes, 6 hexadecimal digits (phase 2)\n"
    "  HIGHMAC      highest value of the last three address bytes, 6 hexadecimal digits (phase 2)\n"
    "  PHASE        1: temporary addresses 00-FF-..., 2: final addresses\n"
    "  OPTIONS      letters, any case: D downloads a firmware image to every unit,\n"
    "               C checks the model name against one chosen from model.dat\n"
    "\n"
    "With fewer than three arguments the station runs in phase 1 with everything else 0.\n"
    "Example: qcstation 1 5 3 5 10 1 02A0 000000 FFFFFF 2\n";

int main(int argc, char **argv) {
    // A sole --version or --help is answered before the command line is read as the
    // station's own positional settings (a --help once started a station and left a store
    // behind); with any other arguments they mean nothing special.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("qcstation %s\n", qc_version());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(qc_usage, stdout);
        return 0;
    }
#if QC_INSTALLED_DEFAULTS
    // The installed station keeps its records only in a line's store: the default of a
    // source build, qcstation.db in the working directory, is a store no shipper ships.
    const char *store = std::getenv("QCSTATION_RECORDS");
    if (!store || !*store) {
        std::fputs(
            "qcstation: no record store set (QCSTATION_RECORDS); start a line's station with "
            "qcstation-line NAME (see man qcstation-line)\n",
            stderr);
        return 1;
    }
#endif
    return station_main(argc, argv);
}
