// qcstation: the quality-control station's process entry point.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/version.h"
#include "station/station.h"

int main(int argc, char **argv) {
    // A sole --version is answered before the command line is read as the station's own
    // positional settings; with any other arguments it means nothing special.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("qcstation %s\n", qc_version());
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
