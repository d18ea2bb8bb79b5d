// The reports over the factory's database: the passes and the ledger come back in the
// stores' own forms, so each report of a store is computed the same way.
#include "report/central.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ship/central.h"

namespace {

bool rep_c_run(ShipDb *db, const RepOptions &o, ShipFilter f, const std::vector<std::string> &cmd, std::string *err) {
    const std::string &c = cmd[0];
    ShipError e;
    bool ok = true;
    if (c == "stations") {
        std::vector<ShipStation> st;
        ok = ship_central_stations(db, f, &st, &e);
        if (ok) ship_print_stations(stdout, st);
    } else if (c == "ranges") {
        std::vector<ShipRange> ranges;
        std::vector<ShipOverlap> overlaps;
        ok = ship_central_ranges(db, f, &ranges, &overlaps, &e);
        if (ok) ship_print_ranges(stdout, ranges, overlaps);
    } else if (c == "conflicts") {
        std::vector<ShipConflict> conflicts;
        ok = ship_central_conflicts(db, f, &conflicts, &e);
        if (ok) ship_print_conflicts(stdout, conflicts);
    } else {
        // A unit's first pass may lie before --since, as with a store: read up to --until.
        RepData d;
        d.station_id = f.station;
        f.until_utc_ms = o.until_utc_ms;
        if (c == "unit" && !rec_mac_parse(cmd[1].c_str(), &f.address.emplace())) {
            *err = "not an address of 12 hex digits: \"" + cmd[1] + "\"";
            return false;
        }
        if (c == "unit" || c == "export") f.since_utc_ms = o.since_utc_ms;
        ok = ship_central_passes(db, f, rep_collect, &d.passes, &e) && ship_central_ledger(db, f, &d.ledger, &e);
        if (!ok) {
            *err = e.text;
            return false;
        }
        if (c == "unit") rep_print_unit(stdout, d.passes);
        if (c == "export") return rep_export_passes(d.passes, stdout, cmd[1] == "--csv", err);
        if (c == "summary") rep_print_summary(stdout, rep_summary(d, o), o);
        if (c == "failures") rep_print_failures(stdout, rep_pareto(d, o));
        if (c == "duplicates") rep_print_duplicates(stdout, rep_duplicates(d.ledger));
        if (c == "interrupted") {
            std::vector<const RecPass *> running;
            rep_print_interrupted(stdout, rep_interrupted(d, &running), running);
        }
        if (c == "html") return rep_write_page(cmd[1], rep_html(d, o), err);
    }
    if (!ok) *err = e.text;
    return ok;
}

}  // namespace

bool rep_central(const RepOptions &o, const std::string &conninfo, const std::string &station,
                 const std::vector<std::string> &cmd, std::string *err) {
    ShipError e;
    // The password comes from the password file or the environment, never a command line.
    ShipDb *db = ship_conninfo_check(conninfo.c_str(), &e) ? ship_connect(conninfo.c_str(), &e) : nullptr;
    if (db == nullptr) {
        *err = e.text;
        return false;
    }
    ShipFilter f;
    f.station = station;
    bool ok = rep_c_run(db, o, f, cmd, err);
    ship_disconnect(db);
    return ok;
}
