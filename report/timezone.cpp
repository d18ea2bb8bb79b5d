// Times for reports: the local zone they are shown in, parsing --since and --until, and
// the period (hour, shift, day) a time falls in.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "report/report.h"

// The zone database, where the C library reads it: $TZDIR, else tzdata's folder.
static std::string rep_zone_dir() {
    // An empty TZDIR counts as unset.
    const char *d = getenv("TZDIR");
    return d && *d ? d : "/usr/share/zoneinfo";
}

// A zone is valid when it is a regular file below the zone folder, so "Europe", a directory, is
// refused, and so is a rule string such as "CET-1CEST". UTC passes without any database. Absolute
// names and names containing ".." are turned down before the path is built.
static bool rep_zone_exists(const std::string &name) {
    if (name == "UTC") return true;
    if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return false;
    struct stat st;
    std::string p = rep_zone_dir() + "/" + name;
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The name of the system's own zone, from the link /etc/localtime points to.
static std::string rep_system_zone() {
    char buf[512];
    // readlink adds no terminator, hence the byte held back for it. A missing link, or a plain
    // file in its place, fails here and gives UTC.
    ssize_t n = readlink("/etc/localtime", buf, sizeof buf - 1);
    if (n <= 0) return "UTC";
    buf[n] = '\0';
    // Skips the 9 characters of "zoneinfo/": "/usr/share/zoneinfo/Europe/Berlin" gives
    // "Europe/Berlin".
    const char *z = strstr(buf, "zoneinfo/");
    return z ? std::string(z + 9) : "UTC";
}

// Settles the zone for the whole process, so call it before any local time is parsed or shown and
// before other threads use the environment. An empty *zone is filled in from TZ or the system, and
// keeps that name even when the call then fails; TZ itself changes on success alone.
bool rep_zone_set(std::string *zone, std::string *err) {
    if (zone->empty()) {
        const char *tz = getenv("TZ");
        *zone = tz && *tz ? (tz[0] == ':' ? tz + 1 : tz) : rep_system_zone();
    }
    if (!rep_zone_exists(*zone)) {
        // Without tzdata only UTC is there, and every other name fails alike.
        struct stat st;
        // The Europe folder serves as the sign that a database is installed, so the message can
        // tell a wrong name from a missing package.
        bool have_db = stat((rep_zone_dir() + "/Europe").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        *err = "time zone \"" + *zone + "\" is not in the zone database (e.g. Europe/Berlin, UTC)" +
               (have_db ? "" : "; no zone database here: install the package tzdata");
        return false;
    }
    setenv("TZ", zone->c_str(), 1);
    // localtime_r need not reread TZ by itself, so tzset has to follow the change.
    tzset();
    return true;
}

// Takes a date, optionally followed by "T" or a space and HH:MM or HH:MM:SS. A final Z means UTC;
// otherwise the zone set by rep_zone_set applies. A bare date means midnight, and
// "1970-01-02T00:00Z" gives 86400000. On failure *utc_ms is left as it was.
bool rep_parse_time(const char *text, int64_t *utc_ms) {
    int y, mo, d, h = 0, mi = 0, s = 0, used = 0;
    size_t len = strlen(text);
    bool utc = len > 0 && text[len - 1] == 'Z';
    std::string t(text, utc ? len - 1 : len);
    // %n reports the characters consumed; asking for 10 refuses short forms such as "2024-3-1",
    // which would still match three numbers.
    if (sscanf(t.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return false;
    if (t.size() > 10) {
        int more = 0;
        if (t[10] != 'T' && t[10] != ' ') return false;
        if (sscanf(t.c_str() + 11, "%2d:%2d%n", &h, &mi, &more) != 2 || more != 5) return false;
        if (t.size() > 16 && (sscanf(t.c_str() + 16, ":%2d%n", &s, &more) != 1 || more != 3 || t.size() != 19))
            return false;
        if (t.size() != 16 && t.size() != 19) return false;
    }
    // Checked here because mktime and timegm would quietly carry an hour of 25 into the next day.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0) return false;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime work out whether summer time applies on that date.
    tm.tm_isdst = -1;
    time_t secs = utc ? timegm(&tm) : mktime(&tm);
    if (secs == (time_t)-1 || tm.tm_mday != d) return false;  // 31 February and the like
    *utc_ms = (int64_t)secs * 1000;
    return true;
}

// Turns "06:00,14:00,22:00" into minutes after midnight: 360, 840, 1320. Starts must strictly
// increase, since the period functions take the last start not after the time. *starts is written
// on success alone.
bool rep_parse_shifts(const char *text, std::vector<int> *starts) {
    std::vector<int> out;
    const char *p = text;
    while (*p) {
        int h, m, used = 0;
        if (sscanf(p, "%2d:%2d%n", &h, &m, &used) != 2 || used != 5 || h < 0 || h > 23 || m < 0 || m > 59) return false;
        int v = h * 60 + m;
        if (!out.empty() && v <= out.back()) return false;
        out.push_back(v);
        p += used;
        // A comma counts only with text after it, so a trailing comma is refused.
        if (*p == ',' && p[1]) p++;
        else if (*p) return false;
    }
    if (out.empty()) return false;
    *starts = out;
    return true;
}

static bool rep_local_tm(int64_t utc_ms, struct tm *tm) {
    // Division truncates toward zero, so times before 1970 need one second less: -1 ms belongs to
    // second -1, not 0.
    time_t secs = (time_t)(utc_ms / 1000 - (utc_ms % 1000 < 0 ? 1 : 0));
    return localtime_r(&secs, tm) != nullptr;
}

std::string rep_utc_iso(int64_t utc_ms) {
    time_t secs = (time_t)(utc_ms / 1000 - (utc_ms % 1000 < 0 ? 1 : 0));
    // Kept in 0 to 999 for negative times too, to match the rounded-down second: -1 ms gives 999.
    int ms = (int)(((utc_ms % 1000) + 1000) % 1000);
    struct tm tm;
    char buf[64];
    if (!gmtime_r(&secs, &tm) || !strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm)) return "invalid";
    // Adding 1000 and dropping the first digit keeps leading zeros: 7 becomes "1007", then "007".
    return std::string(buf) + "." + std::to_string(1000 + ms).substr(1) + "Z";
}

std::string rep_local_time(int64_t utc_ms) {
    struct tm tm;
    char buf[64];
    if (!rep_local_tm(utc_ms, &tm) || !strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm)) return "invalid";
    return buf;
}

// The returned text names the period. Shift periods need a non-empty, ascending o.shifts, such as
// rep_parse_shifts gives.
std::string rep_period_of(int64_t utc_ms, const RepOptions &o) {
    struct tm tm;
    char buf[64];
    if (!rep_local_tm(utc_ms, &tm)) return "invalid";
    switch (o.period) {
    // The offset keeps the hour that repeats when summer time ends as two periods, for example
    // 02:00 +0200 and 02:00 +0100.
    case RepPeriod::Hour: strftime(buf, sizeof buf, "%Y-%m-%d %H:00 %z", &tm); return buf;
    case RepPeriod::Day: strftime(buf, sizeof buf, "%Y-%m-%d", &tm); return buf;
    case RepPeriod::Shift: break;
    }
    int minute = tm.tm_hour * 60 + tm.tm_min;
    int idx = -1;
    // With starts 360, 840 and 1320, 14:30 is minute 870 and stops at index 1, labelled "shift 2
    // (14:00)".
    for (size_t i = 0; i < o.shifts.size(); i++)
        if (minute >= o.shifts[i]) idx = (int)i;
    if (idx < 0) {
        // Before the first shift starts: the last shift of the day before, which runs over
        // midnight.
        if (!rep_local_tm(utc_ms - (int64_t)(minute + 1) * 60000, &tm)) return "invalid";
        idx = (int)o.shifts.size() - 1;
    }
    strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    char label[160];
    snprintf(label, sizeof label, "%s shift %d (%02d:%02d)", buf, idx + 1, o.shifts[idx] / 60, o.shifts[idx] % 60);
    return label;
}

// Gives the start of the period that rep_period_of names, so both must choose shifts by the same
// rule. If the time can't be converted, it comes back unchanged.
int64_t rep_period_start(int64_t utc_ms, const RepOptions &o) {
    struct tm tm;
    if (!rep_local_tm(utc_ms, &tm)) return utc_ms;
    // Holds milliseconds, despite the suffix.
    int64_t within_s = ((utc_ms % 1000) + 1000) % 1000;
    // Plain subtraction avoids mktime, which could pick the wrong one of two repeated hours. At
    // 10:25:07.250 it takes off 1507250 ms.
    if (o.period == RepPeriod::Hour) return utc_ms - ((int64_t)(tm.tm_min * 60 + tm.tm_sec) * 1000 + within_s);
    int start_min = 0;
    if (o.period == RepPeriod::Shift) {
        int minute = tm.tm_hour * 60 + tm.tm_min, idx = -1;
        for (size_t i = 0; i < o.shifts.size(); i++)
            if (minute >= o.shifts[i]) idx = (int)i;
        if (idx < 0) {  // the last shift of the day before, which runs over midnight
            if (!rep_local_tm(utc_ms - (int64_t)(minute + 1) * 60000, &tm)) return utc_ms;
            idx = (int)o.shifts.size() - 1;
        }
        start_min = o.shifts[(size_t)idx];
    }
    tm.tm_hour = start_min / 60;
    tm.tm_min = start_min % 60;
    tm.tm_sec = 0;
    // The offset at the start can differ from the one at utc_ms on a day the clocks change, so
    // mktime must decide it afresh.
    tm.tm_isdst = -1;
    time_t secs = mktime(&tm);
    return secs == (time_t)-1 ? utc_ms : (int64_t)secs * 1000;
}
