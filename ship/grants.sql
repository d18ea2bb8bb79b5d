-- The rights of the central database's roles, run by its owner after `qcship --init`:
--     psql "host=... dbname=qc user=qc_owner" -f ship/grants.sql
-- The group role qcship (CREATE ROLE qcship NOLOGIN) and the login role qcreport exist
-- already. Each station ships as a login role of its own, a member of qcship, made and
-- bound to the station by `qcship --enroll ROLE`; --init gave every table the row-level
-- security that keeps a station role to its own station's rows. Run this again after an
-- --init that migrated the schema to a new version.

-- qcship, the rights every station role shares: adds records, reads what idempotence and
-- the ledger need, and updates only what changes in a store after it was first shipped
-- (a run that ends, the shipping position). No DELETE, no TRUNCATE, no schema changes.
-- Which rows: its own station's alone (the ledger's holders excepted), by the policies.
GRANT USAGE ON SCHEMA qc TO qcship;
GRANT SELECT ON qc.schema_version, qc.ledger_writes TO qcship;
GRANT SELECT, INSERT ON qc.stations, qc.runs, qc.passes, qc.pass_rows, qc.pass_events,
    qc.steps, qc.ledger, qc.ledger_conflicts, qc.heartbeats, qc.ship_progress TO qcship;
GRANT UPDATE (ended_utc_ms, exit_status, tester_node, tester_model, tester_fw) ON qc.runs TO qcship;
GRANT UPDATE (pass_pos, pass_record_id, updated_utc_ms, received_at) ON qc.ship_progress TO qcship;
GRANT UPDATE (last_error, last_error_at) ON qc.stations TO qcship;

-- qcreport --central: reads everything, changes nothing.
GRANT USAGE ON SCHEMA qc TO qcreport;
GRANT SELECT ON ALL TABLES IN SCHEMA qc TO qcreport;

-- Only these roles connect; only the shippers make temporary tables (their staging).
DO $$ BEGIN
    EXECUTE format('REVOKE CONNECT, TEMPORARY ON DATABASE %I FROM PUBLIC', current_database());
    EXECUTE format('GRANT CONNECT, TEMPORARY ON DATABASE %I TO qcship', current_database());
    EXECUTE format('GRANT CONNECT ON DATABASE %I TO qcreport', current_database());
END $$;
