// The reports over the factory's database: the passes and the ledger come back in the
// stores' own forms, so each report of a store is computed the same way.
#include "report/central.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "report/commands.h"
#include "ship/central.h"

namespace {

bool rep_c_fail(const ShipError &e, const RepCall &c) {
    *c.err = e.text;
    return false;
}

// The passes the filter selects and the ledger, as a store's report loads them.
bool rep_c_load(ShipDb *db, const ShipFilter &f, RepData *d, const RepCall &c) {
    ShipError e;
    d->station_id = f.station;
    if (!ship_central_passes(db, f, rep_collect, &d->passes, &e) || !ship_central_ledger(db, f, &d->ledger, &e))
        return rep_c_fail(e, c);
    return true;
}

}  // namespace

bool rep_central_unit(ShipDb *db, ShipFilter &f, const RepCall &c) {
    if (!rec_mac_parse(c.cmd[1].c_str(), &f.address.emplace())) return false;  // checked before
    f.since_utc_ms = c.o.since_utc_ms;
    RepData d;
    if (!rep_c_load(db, f, &d, c)) return false;
    std::vector<const RecPass *> passes;
    for (const RecPass &p : d.passes) passes.push_back(&p);
    rep_print_unit(stdout, rep_unit_passes(passes));
    return true;
}

bool rep_central_export(ShipDb *db, ShipFilter &f, const RepCall &c) {
    f.since_utc_ms = c.o.since_utc_ms;
    RepData d;
    return rep_c_load(db, f, &d, c) && rep_export_passes(d.passes, stdout, c.cmd[1] == "--csv", c.err);
}

bool rep_central_stations(ShipDb *db, ShipFilter &f, const RepCall &c) {
    std::vector<ShipStation> st;
    ShipError e;
    if (!ship_central_stations(db, f, &st, &e)) return rep_c_fail(e, c);
    ship_print_stations(stdout, st);
    return true;
}

bool rep_central_ranges(ShipDb *db, ShipFilter &f, const RepCall &c) {
    std::vector<ShipRange> ranges;
    std::vector<ShipOverlap> overlaps;
    ShipError e;
    if (!ship_central_ranges(db, f, &ranges, &overlaps, &e)) return rep_c_fail(e, c);
    ship_print_ranges(stdout, ranges, overlaps);
    return true;
}

bool rep_central_conflicts(ShipDb *db, ShipFilter &f, const RepCall &c) {
    std::vector<ShipConflict> conflicts;
    ShipError e;
    if (!ship_central_conflicts(db, f, &conflicts, &e)) return rep_c_fail(e, c);
    ship_print_conflicts(stdout, conflicts);
    return true;
}

bool rep_central(const RepOptions &o, const std::string &conninfo, const std::string &station,
                 const std::vector<std::string> &cmd, std::string *err) {
    const RepCommand *rc = rep_command(cmd[0]);
    if (rc == nullptr || (rc->central == nullptr && rc->from_data == nullptr)) {
        *err = "unknown command \"" + cmd[0] + "\"";
        return false;
    }
    ShipError e;
    // The password comes from the password file or the environment, never a command line.
    ShipDb *db = ship_conninfo_check(conninfo.c_str(), &e) ? ship_connect(conninfo.c_str(), &e) : nullptr;
    if (db == nullptr) {
        *err = e.text;
        return false;
    }
    ShipFilter f;
    f.station = station;
    RepCall c{o, cmd, err};
    bool ok;
    if (rc->central) {
        ok = rc->central(db, f, c);
    } else {
        // A unit's first pass may lie before --since, as with a store: read up to --until.
        f.until_utc_ms = o.until_utc_ms;
        RepData d;
        ok = rep_c_load(db, f, &d, c) && rc->from_data(d, c);
    }
    ship_disconnect(db);
    return ok;
}
