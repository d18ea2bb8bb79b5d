// Whose rows are whose: each station ships under a login role bound to its station id, and
// the database's row-level security lets that role write and read only its own rows (and
// the ledger's holders, which conflicts need). Enrollment makes the binding; the binding
// also names the host and the store that may ship it, so a copied store is refused.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ship/db_internal.h"

// Applied after the schema (and again after each migration: policies are made anew, so a
// table added by a later version gets them too). Every table with a station_id column gets
// one policy for the shipping roles (their own station's rows only) and one for the report
// role (read everything). The ledger is the exception the conflict rule needs: every
// station reads every holder, but enters an address only through its own mac_write step,
// and a conflict only against the unit that holds the address.
static const char ship_security_sql[] = R"SQL(
CREATE TABLE IF NOT EXISTS qc.station_roles (
    role_name name PRIMARY KEY,
    station_id text NOT NULL UNIQUE CHECK (station_id ~ '^[0-9a-f]{32}$'),
    machine_id text,
    store_path text,
    store_inode bigint,
    enrolled_at timestamptz NOT NULL DEFAULT now(),
    claimed_at timestamptz
);
REVOKE ALL ON qc.station_roles FROM PUBLIC;

-- The station of the login role; NULL for any other. session_user, not current_user: a
-- station role that SETs ROLE to another stays itself.
CREATE OR REPLACE FUNCTION qc.my_station() RETURNS text
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog
    AS $$ SELECT station_id FROM qc.station_roles WHERE role_name = session_user $$;
REVOKE ALL ON FUNCTION qc.my_station() FROM PUBLIC;

-- A station id in any of the forms a column may keep it (text, uuid, bytea), as 32
-- lower-case hexadecimal digits.
CREATE OR REPLACE FUNCTION qc.station_hex(id anyelement) RETURNS text
    LANGUAGE sql IMMUTABLE STRICT SET search_path = pg_catalog
    AS $$ SELECT lower(translate(id::text, '-\x', '')) $$;

-- The shipper's check at the start of each session: the role must be bound to the store's
-- station, and the store must be the one bound (recorded at enrollment or at its first
-- ship). '' when it may ship, else why not.
CREATE OR REPLACE FUNCTION qc.claim_station(p_station text, p_machine text, p_path text, p_inode bigint)
    RETURNS text LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog AS $$
DECLARE
    b qc.station_roles;
BEGIN
    SELECT * INTO b FROM qc.station_roles WHERE role_name = session_user;
    IF NOT FOUND THEN
        RETURN format('the role %s is bound to no station: enroll it with an owner''s connection '
                      '(qcship --enroll %s --station-id %s)', session_user, session_user, p_station);
    END IF;
    IF b.station_id <> p_station THEN
        RETURN format('the role %s is bound to station %s, not to this store''s station %s',
                      session_user, b.station_id, p_station);
    END IF;
    IF b.machine_id IS NULL THEN
        UPDATE qc.station_roles SET machine_id = p_machine, store_path = p_path, store_inode = p_inode,
            claimed_at = now() WHERE role_name = session_user;
        RETURN '';
    END IF;
    IF (b.machine_id, b.store_path, b.store_inode) IS DISTINCT FROM (p_machine, p_path, p_inode) THEN
        RETURN format('station %s is bound to the store %s (inode %s) on the host with machine id %s; '
                      'this is the store %s (inode %s) on the host with machine id %s: a copy of a store is '
                      'not shipped, nothing is merged (after a move or restore: qcship --enroll --move %s)',
                      p_station, b.store_path, b.store_inode, b.machine_id, p_path, p_inode, p_machine,
                      session_user);
    END IF;
    UPDATE qc.station_roles SET claimed_at = now() WHERE role_name = session_user;
    RETURN '';
END $$;
REVOKE ALL ON FUNCTION qc.claim_station(text, text, text, bigint) FROM PUBLIC;

-- Enrollment, run by the owner: the login role made when missing (no password: the admin
-- sets one, or gives a client certificate) and made a member of qcship, then bound. The
-- store's binding is kept unless `move`; a station or role bound otherwise is refused
-- unless `move`. Returns what was done.
CREATE OR REPLACE FUNCTION qc.enroll(p_role text, p_station text, p_machine text, p_path text,
                                     p_inode bigint, p_move boolean)
    RETURNS text LANGUAGE plpgsql SET search_path = pg_catalog AS $$
DECLARE
    done text := '';
    b qc.station_roles;
BEGIN
    IF p_role !~ '^[a-z_][a-z0-9_]{0,62}$' THEN
        RAISE EXCEPTION 'the role name "%" is not one of lower-case letters, digits and _', left(p_role, 64);
    END IF;
    IF p_station !~ '^[0-9a-f]{32}$' THEN
        RAISE EXCEPTION 'the station id "%" is not one a station makes (32 lower-case hexadecimal digits)',
            left(p_station, 64);
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'qcship') THEN
        RAISE EXCEPTION 'the group role qcship is missing (CREATE ROLE qcship NOLOGIN, then grants.sql)';
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = p_role) THEN
        EXECUTE format('CREATE ROLE %I LOGIN IN ROLE qcship', p_role);
        done := 'created the login role ' || p_role || ' (no password); ';
    ELSIF NOT pg_has_role(p_role, 'qcship', 'MEMBER') THEN
        EXECUTE format('GRANT qcship TO %I', p_role);
        done := 'made ' || p_role || ' a member of qcship; ';
    END IF;
    SELECT * INTO b FROM qc.station_roles WHERE role_name = p_role AND station_id <> p_station;
    IF FOUND AND NOT p_move THEN
        RAISE EXCEPTION 'the role % is bound to station % already (qcship --enroll --move binds it to % instead)',
            p_role, b.station_id, p_station;
    END IF;
    SELECT * INTO b FROM qc.station_roles WHERE station_id = p_station AND role_name <> p_role;
    IF FOUND AND NOT p_move THEN
        RAISE EXCEPTION 'station % is bound to the role % already (qcship --enroll --move % binds it to % instead)',
            p_station, b.role_name, p_role, p_role;
    END IF;
    SELECT * INTO b FROM qc.station_roles WHERE role_name = p_role AND station_id = p_station;
    IF FOUND AND NOT p_move AND b.machine_id IS NOT NULL AND p_machine IS NOT NULL
       AND (b.machine_id, b.store_path, b.store_inode) IS DISTINCT FROM (p_machine, p_path, p_inode) THEN
        RAISE EXCEPTION 'station % is bound to the store % (inode %) on the host with machine id %; '
            'after a move or restore: qcship --enroll --move %', p_station, b.store_path, b.store_inode,
            b.machine_id, p_role;
    END IF;
    IF FOUND AND NOT p_move THEN
        RETURN done || 'the role ' || p_role || ' was bound to station ' || p_station || ' already';
    END IF;
    DELETE FROM qc.station_roles WHERE role_name = p_role OR station_id = p_station;
    INSERT INTO qc.station_roles (role_name, station_id, machine_id, store_path, store_inode)
        VALUES (p_role, p_station, p_machine, p_path, p_inode);
    RETURN done || CASE WHEN p_move THEN 're-bound ' ELSE 'bound ' END || p_role || ' to station ' || p_station ||
        CASE WHEN p_machine IS NULL THEN ' (its store is recorded at the first ship)'
             ELSE ' and the store ' || p_path || ' (inode ' || p_inode || ') on machine id ' || p_machine END;
END $$;
REVOKE ALL ON FUNCTION qc.enroll(text, text, text, text, bigint, boolean) FROM PUBLIC;

DO $$
DECLARE
    t record;
    own text;
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'qcship')
       OR NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'qcreport') THEN
        RAISE EXCEPTION 'the roles qcship and qcreport are missing: create them first (CREATE ROLE qcship NOLOGIN; CREATE ROLE qcreport LOGIN)';
    END IF;
    FOR t IN SELECT c.relname, format_type(a.atttypid, a.atttypmod) AS ty
             FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
             JOIN pg_attribute a ON a.attrelid = c.oid AND a.attname = 'station_id' AND NOT a.attisdropped
             WHERE n.nspname = 'qc' AND c.relkind IN ('r', 'p') AND c.relname <> 'station_roles' LOOP
        -- The comparison in the column's own type, so that the station's indices serve it.
        own := CASE t.ty WHEN 'uuid' THEN 'station_id = (SELECT qc.my_station()::uuid)'
                         WHEN 'bytea' THEN 'station_id = (SELECT decode(qc.my_station(), ''hex''))'
                         ELSE 'station_id = (SELECT qc.my_station())' END;
        EXECUTE format('ALTER TABLE qc.%I ENABLE ROW LEVEL SECURITY', t.relname);
        EXECUTE format('DROP POLICY IF EXISTS station_own ON qc.%I', t.relname);
        EXECUTE format('DROP POLICY IF EXISTS station_read ON qc.%I', t.relname);
        EXECUTE format('DROP POLICY IF EXISTS station_enter ON qc.%I', t.relname);
        EXECUTE format('DROP POLICY IF EXISTS report_read ON qc.%I', t.relname);
        EXECUTE format('CREATE POLICY report_read ON qc.%I FOR SELECT TO qcreport USING (true)', t.relname);
        IF t.relname = 'ledger' THEN
            EXECUTE 'CREATE POLICY station_read ON qc.ledger FOR SELECT TO qcship USING (true)';
            EXECUTE 'CREATE POLICY station_enter ON qc.ledger FOR INSERT TO qcship WITH CHECK (' || own ||
                ' AND EXISTS (SELECT 1 FROM qc.ledger_writes w WHERE w.station_id = ledger.station_id'
                ' AND w.record_id = ledger.record_id AND w.step_no = ledger.step_no'
                ' AND w.address = ledger.address))';
        ELSIF t.relname = 'ledger_conflicts' THEN
            EXECUTE 'CREATE POLICY station_read ON qc.ledger_conflicts FOR SELECT TO qcship USING (true)';
            EXECUTE 'CREATE POLICY station_enter ON qc.ledger_conflicts FOR INSERT TO qcship WITH CHECK (' || own ||
                ' AND EXISTS (SELECT 1 FROM qc.ledger_writes w WHERE w.station_id = ledger_conflicts.station_id'
                ' AND w.record_id = ledger_conflicts.record_id AND w.step_no = ledger_conflicts.step_no'
                ' AND w.address = ledger_conflicts.address)'
                ' AND EXISTS (SELECT 1 FROM qc.ledger l WHERE l.address = ledger_conflicts.address'
                ' AND l.station_id = ledger_conflicts.holder_station_id'
                ' AND l.record_id = ledger_conflicts.holder_record_id))';
        ELSE
            EXECUTE format('CREATE POLICY station_own ON qc.%I TO qcship USING (%s) WITH CHECK (%s)',
                           t.relname, own, own);
        END IF;
    END LOOP;
    -- Views read with the reader's rights, so no view shows a station another's rows.
    FOR t IN SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
             WHERE n.nspname = 'qc' AND c.relkind = 'v' LOOP
        EXECUTE format('ALTER VIEW qc.%I SET (security_invoker = true)', t.relname);
    END LOOP;
    -- Nobody but the roles named connects or makes temporary tables (the shippers' staging
    -- tables are temporary). Only the database's owner may; grants.sql repeats it.
    IF pg_has_role((SELECT datdba FROM pg_database WHERE datname = current_database()), 'USAGE') THEN
        EXECUTE format('REVOKE CONNECT, TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
        EXECUTE format('GRANT CONNECT, TEMPORARY ON DATABASE %I TO qcship', current_database());
        EXECUTE format('GRANT CONNECT ON DATABASE %I TO qcreport', current_database());
    END IF;
    GRANT EXECUTE ON FUNCTION qc.my_station(), qc.claim_station(text, text, text, bigint) TO qcship;
END $$;
)SQL";

// Needs the tables and the view qc.ledger_writes that ship_init creates, because the policies on
// the ledger refer to that view. It can be run any number of times: functions are replaced,
// policies dropped and created again, and station_roles is created only when missing, so existing
// bindings survive. Everything happens in one transaction, so no other session sees a table
// between the loss of its old policies and the arrival of the new ones.
bool ship_secure(ShipDb *db, ShipError *err) {
    ShipResult res;
    // The chain stops at its first failure. The lock number is the one ship_init uses, so the loop
    // over the tables cannot run while a migration is changing them. ship_clock_sql_apply runs
    // inside the same transaction, so its work is kept or undone together with the policies.
    bool ok =
        ship_exec(db, "station rights", "BEGIN", err) &&
        ship_run(db, "station rights", "SELECT pg_advisory_xact_lock(5143970017)", {}, &res, err, PGRES_TUPLES_OK) &&
        ship_clock_sql_apply(db, err) &&
        ship_exec(db, "station rights (needs an owner's connection)", ship_security_sql, err) &&
        ship_exec(db, "station rights", "COMMIT", err);
    if (!ok) ship_rollback(db);
    return ok;
}

// Returns the host's id as 32 lower-case hexadecimal digits, or an empty string when the file is
// missing, cannot be read, is empty or holds anything of another length. Callers have to test for
// the empty string; no error text is given here.
std::string ship_machine_id() {
    // A variable that is set but empty counts as not set, so the usual path is used then.
    const char *path = getenv("QCSHIP_MACHINE_ID_FILE");
    FILE *f = fopen(path && *path ? path : "/etc/machine-id", "r");
    char line[128] = {};
    // fgets runs only if the file opened, and it reads the first line alone, at most 127
    // characters of it. got also guards the loop below, so a failed read yields an empty id.
    bool got = f && fgets(line, sizeof line, f);
    if (f) fclose(f);
    std::string id;
    // Keeps digits and lower-case a to f and drops the rest. The newline goes, and so would
    // hyphens, so 32 digits written in hyphenated groups still give 32. Upper-case letters are
    // dropped too: an id with one "A" in it comes out with 31 characters and is treated as no id.
    for (const char *p = line; got && *p; p++)
        if ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) id += *p;
    return id.size() == 32 ? id : "";
}

// Fills the binding that qc.claim_station and qc.enroll compare: station, machine, real path and
// inode. has_store is set last, so when it is true the path and the inode are both filled in.
// After a failure it is false, though station_id is already set.
bool ship_store_binding(const char *path, const std::string &station_id, ShipBinding *b, ShipError *err) {
    // The copy has to be made before the reset on the next line: a reference to b->station_id
    // would read as empty once *b is cleared, and the binding would lose its station.
    std::string id = station_id;  // may be b's own
    *b = ShipBinding{};
    b->station_id = id;
    b->machine_id = ship_machine_id();
    // An empty id is refused here because two hosts without one would compare as the same machine,
    // and the machine id is what tells a store from its copy on another host.
    if (b->machine_id.empty())
        return ship_fail(err, "this host has no machine id (/etc/machine-id): a store's binding names its host");
    char real[PATH_MAX];
    struct stat sb {};
    // realpath resolves relative parts and symbolic links, so one store reached by different
    // spellings gives a single path and does not look like a different store. stat runs only if
    // realpath succeeded, which leaves errno from the call that failed for the message.
    if (!realpath(path, real) || stat(real, &sb) != 0)
        return ship_fail(err, "cannot find the store %s: %s", path, strerror(errno));
    // Path, inode and machine id are later compared as one. A file put back under the same name
    // but with a new inode therefore counts as another store until it is enrolled again with
    // --move.
    b->store_path = real;
    // The column and the SQL parameters are bigint, which is signed, hence the cast from the
    // system's own inode type.
    b->store_inode = (int64_t)sb.st_ino;
    b->has_store = true;
    return true;
}

// Hands the binding to qc.enroll, which makes the role if needed and checks for an existing
// binding. Refusals there are raised as SQL errors, so they arrive in err, unlike those of
// claim_station, which come back as text. `done` is written only after the COMMIT has succeeded,
// so it does not announce a binding that was rolled back.
bool ship_enroll(ShipDb *db, const std::string &role, const ShipBinding &b, bool move, std::string *done,
                 ShipError *err) {
    ShipResult res;
    // Without a store these three stay unset, which qc.enroll takes as a store not known yet. The
    // binding then holds only role and station, and claim_station records the store at the first
    // ship.
    std::optional<std::string> machine, path, inode;
    if (b.has_store) {
        machine = b.machine_id;
        path = b.store_path;
        inode = std::to_string(b.store_inode);
    }
    bool ok =
        ship_exec(db, "enrollment", "BEGIN", err) &&
        ship_run(db, "enrollment (needs an owner's connection after qcship --init)",
                 "SELECT qc.enroll($1, $2, $3, $4, $5, $6)",
                 {role, b.station_id, machine, path, inode, move ? "true" : "false"}, &res, err, PGRES_TUPLES_OK) &&
        ship_exec(db, "enrollment", "COMMIT", err);
    // CREATE ROLE is transactional in PostgreSQL, so the rollback also removes a login role that
    // was made just before the binding failed.
    if (!ok) {
        ship_rollback(db);
        return false;
    }
    *done = ship_col(res, 0, 0);
    return true;
}

// The session's share of the server's keepalive: how long the server may take to notice
// that a shipper's connection died and drop its lock.
static double ship_keepalive_s(ShipDb *db) {
    ShipResult res;
    // No error is asked for, because this figure is only an estimate and a failure should not stop
    // the claim; 0 then stands for unknown. Over a Unix socket PostgreSQL reports these settings
    // as 0, so the sum is 0 there as well.
    if (!ship_run(db, "keepalive",
                  "SELECT current_setting('tcp_keepalives_idle'), current_setting('tcp_keepalives_interval'), "
                  "current_setting('tcp_keepalives_count')",
                  {}, &res, nullptr, PGRES_TUPLES_OK))
        return 0;
    double v[3];
    for (int i = 0; i < 3; i++) v[i] = atof(ship_col(res, 0, i).c_str());
    // The idle time passes before the first probe, then one interval for each probe, with one
    // interval added on top. With 60 seconds idle, an interval of 10 and 5 probes that is 60 + 10
    // * 6 = 120 seconds.
    return v[0] + v[1] * (v[2] + 1);
}

// Takes the station's lock first and checks the binding second. With the lock held, two stores
// carrying the same station id cannot both pass as the first ship and record themselves. Failed
// means a query did not work, Held that another session has the lock, Refused that the binding
// does not allow this store. After Ok the lock stays with the session, so the connection has to
// stay open for as long as the station is being shipped.
ShipClaim ship_claim(ShipDb *db, const ShipBinding &b, double *keepalive_s, ShipError *err) {
    ShipResult res;
    *keepalive_s = ship_keepalive_s(db);
    // The try form answers at once instead of waiting, which makes it possible to name the holder.
    // The lock belongs to the session and not to a transaction, so commits and rollbacks of later
    // batches do not release it. Locks with two keys are separate from those with one, so this
    // cannot collide with the lock of ship_init.
    if (!ship_run(db, "station lock", "SELECT pg_try_advisory_lock(5143, hashtext($1))", {b.station_id}, &res, err,
                  PGRES_TUPLES_OK))
        return ShipClaim::Failed;
    if (ship_col(res, 0, 0) != "t") {
        // The holder is a session of the same role, which pg_stat_activity shows it.
        ShipResult who;
        // This text remains when the lookup fails or the holder has gone between the two queries.
        // The lookup gets no err, since it only improves the message and the outcome is Held
        // either way.
        std::string holder = "a session the server does not show";
        // pg_locks shows a two-key lock with the first key in classid, the second in objid and
        // objsubid 2. hashtext returns a signed integer while objid is an oid, hence the cast.
        // client_addr is NULL for a connection over the Unix socket.
        if (ship_run(db, "station lock",
                     "SELECT a.pid, coalesce(host(a.client_addr), 'the local socket'), "
                     "to_char(a.backend_start AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') "
                     "FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid "
                     "WHERE l.locktype = 'advisory' AND l.classid = 5143 AND l.objid = hashtext($1)::oid "
                     "AND l.objsubid = 2 AND l.granted LIMIT 1",
                     {b.station_id}, &who, nullptr, PGRES_TUPLES_OK) &&
            PQntuples(who.r) == 1)
            holder = "server process " + ship_col(who, 0, 0) + " of a connection from " + ship_col(who, 0, 1) +
                     " made at " + ship_col(who, 0, 2) + " UTC";
        ship_fail(err, "station %s is being shipped by another qcship (%s)", b.station_id.c_str(), holder.c_str());
        return ShipClaim::Held;
    }
    std::optional<std::string> inode;
    if (b.has_store) inode = std::to_string(b.store_inode);
    // The function runs with its owner's rights, so a shipping role can have its claim recorded in
    // station_roles without any right on that table. It goes by session_user, so the role checked
    // is the one that logged in.
    if (!ship_run(db, "station binding", "SELECT qc.claim_station($1, $2, $3, $4)",
                  {b.station_id, b.machine_id, b.store_path, inode}, &res, err, PGRES_TUPLES_OK))
        return ShipClaim::Failed;
    std::string why = ship_col(res, 0, 0);
    // A refusal is an ordinary result and not an SQL error, so it has to be read from the text.
    // Returning here keeps the lock on purpose.
    if (why.empty()) return ShipClaim::Ok;
    // The reason contains names and paths, so it is passed as an argument; used as the format
    // itself, a percent sign in a path would be misread.
    ship_fail(err, "%s", why.c_str());
    // The lock would otherwise last as long as this connection, and the store that is rightly
    // bound would be told that its station is being shipped. The unlock gets no err, so the reason
    // for the refusal stays in place.
    ShipResult unlock;
    (void)ship_run(db, "station lock", "SELECT pg_advisory_unlock(5143, hashtext($1))", {b.station_id}, &unlock,
                   nullptr, PGRES_TUPLES_OK);
    return ShipClaim::Refused;
}

// Tells whether the station has a row in qc.stations that this connection may see. Under the row
// policies a shipping role sees only its own station, so any other id reads as unknown to it,
// while the owner sees them all.
bool ship_station_known(ShipDb *db, const std::string &station_id, bool *known, ShipError *err) {
    ShipResult res;
    // qc.station_hex strips the hyphens of a uuid, so the comparison works whether the column is
    // text or uuid; lower() accepts an id typed in capitals. count(*) returns a row even for no
    // match, so an unknown station is a success with `known` false, and a false return means that
    // the query failed.
    if (!ship_run(db, "stations", "SELECT count(*) FROM qc.stations WHERE qc.station_hex(station_id) = lower($1)",
                  {station_id}, &res, err, PGRES_TUPLES_OK))
        return false;
    *known = ship_col_int(res, 0, 0) > 0;
    return true;
}
