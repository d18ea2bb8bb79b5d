// qcstation: the quality-control station's process entry point.
#include <cstdio>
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
    return station_main(argc, argv);
}
