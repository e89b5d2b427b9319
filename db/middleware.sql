-- The middleware database: the work tables shared by the HIS API (through
-- PostgREST), the order dispatcher of tavrinmiddle and tavrinmiddle-custom,
-- the notification triggers, and the read-only tables the sync service looks
-- staff up in. Apply with:  psql -v ON_ERROR_STOP=1 -d <database> -f db/middleware.sql
--
-- Protocol columns of every work table:
--   issuer   'H' rows belong to the dispatcher, 'P' rows to the sync service
--   if_flag  0 waiting, 1 taken (claimed or finished)
--   result   0 as inserted, 1 delivered, 2 failed
--
-- Time columns: the HIS sends local wall-clock times without a zone, so the
-- fields it supplies (order_datetime, scheduled_datetime, patient_birthday,
-- confirm_date_time) are `timestamp` and keep exactly what was sent; the
-- dispatcher's TIME_ZONE setting turns them into true UTC. create_date is an
-- instant and is `timestamptz`.
--
-- The dispatcher names the tables without a schema when it claims rows and
-- writes outcomes, so its connections need this schema on their search path:
-- ALTER ROLE mw SET search_path = middleware, public (works behind PgBouncer
-- too), or, connecting directly only, DB_HOST=postgres://mw@db/middleware?
-- options=-csearch_path%3Dmiddleware (PgBouncer refuses "options").

CREATE SCHEMA IF NOT EXISTS middleware;

CREATE TABLE IF NOT EXISTS middleware.examorder (
    id                 bigserial PRIMARY KEY,
    create_date        timestamptz NOT NULL DEFAULT now(),
    fhir_id            text,
    patient_id         text NOT NULL,
    patient_name       text,
    patient_sex        text,
    patient_birthday   timestamp,
    patient_weight     text,
    patient_class      text,
    insurance          text,
    ward               text,
    attending_doctor   text,
    referring_doctor   text,
    order_control      text NOT NULL,
    order_department   text,
    accession_number   text,
    study_code         text,
    study_name         text,
    order_datetime     timestamp,
    scheduled_datetime timestamp,
    clinic_comments    text,
    sickness_name      text,
    reason_for_study   text,
    body_part          text,
    ordering_doctor    text,
    exam_room          text,
    modality           text NOT NULL,
    operator_name      text,
    exam_urgent        smallint,
    issuer             text DEFAULT 'H',
    if_flag            bigint DEFAULT 0,
    result             bigint DEFAULT 0,
    urllink            text,
    urllink2           text,
    field1             text,
    field2             text
);

CREATE TABLE IF NOT EXISTS middleware.examreport (
    id                bigserial PRIMARY KEY,
    create_date       timestamptz NOT NULL DEFAULT now(),
    accession_number  text,
    confirm_date_time timestamp,
    report            text,
    report_status     text,
    issuer            text DEFAULT 'P',
    if_flag           bigint DEFAULT 0,
    result            bigint DEFAULT 0
);

CREATE TABLE IF NOT EXISTS middleware.examlocation (
    id              bigserial PRIMARY KEY,
    create_date     timestamptz NOT NULL DEFAULT now(),
    id_location     text NOT NULL,
    location_name   text NOT NULL,
    modality_code   text,
    destination_aet text,
    active          boolean NOT NULL DEFAULT true,
    issuer          text DEFAULT 'H',
    if_flag         bigint DEFAULT 0,
    result          bigint DEFAULT 0
);

-- Waiting rows, as the dispatcher's poll and the sync service's batch claim look for them.
CREATE INDEX IF NOT EXISTS examorder_waiting ON middleware.examorder (issuer, id) WHERE if_flag = 0;
CREATE INDEX IF NOT EXISTS examreport_waiting ON middleware.examreport (issuer, id) WHERE if_flag = 0;
CREATE INDEX IF NOT EXISTS examlocation_waiting ON middleware.examlocation (issuer, id) WHERE if_flag = 0;
-- The HIS API's lookups of the newest row of an accession number.
CREATE INDEX IF NOT EXISTS examorder_accession ON middleware.examorder (accession_number, order_control, id DESC);
CREATE INDEX IF NOT EXISTS examreport_accession ON middleware.examreport (accession_number, id DESC);

-- What became of each claimed row, for the operators' view (tavrinmiddle-admin). The work tables stay the
-- truth about a row (if_flag, result); this table adds when and why. Both services write it best-effort,
-- with each row's own statement: a missing or failing journal never changes a row's outcome. A claim's
-- entry is written in the claim's own transaction and holds the claim's token, by which a claim whose
-- commit lost its answer is settled (the rows that still carry the token go back to waiting).
CREATE TABLE IF NOT EXISTS middleware.row_journal (
    work_table  text        NOT NULL,  -- examorder, examreport or examlocation (lower case)
    row_id      bigint      NOT NULL,
    claimed_at  timestamptz,           -- the last claim; null once given back to waiting
    finished_at timestamptz,           -- when the last outcome was written; null while claimed
    result      bigint,                -- that outcome: 1 delivered, 2 failed, 0 finished without one (skipped)
    error       text,                  -- error text of the last failure (secrets masked); null otherwise
    claims      integer     NOT NULL DEFAULT 0,  -- how often the row was claimed
    requeued_at timestamptz,           -- the last requeue by tavrinmiddle-admin
    claim_token text,                  -- the random token of the last claim (32 hex digits)
    PRIMARY KEY (work_table, row_id)
);
-- Databases made before the claim token get its column.
ALTER TABLE middleware.row_journal ADD COLUMN IF NOT EXISTS claim_token text;
-- Who made the last requeue ("command:<unix user>" or "console:<user>"); written with requeued_at.
ALTER TABLE middleware.row_journal ADD COLUMN IF NOT EXISTS requeued_by text;

-- Indexes of the operators' view. Each is partial where that keeps the services' writes cheap: an update of
-- if_flag or result already adds a tuple to every index of its table, and a partial index only takes the
-- tuples its condition holds for.
-- The failed list, newest first per table: the failures the journal records, walked by finish time.
-- (It replaces row_journal_failed, which could not be walked per table.)
DROP INDEX IF EXISTS middleware.row_journal_failed;
CREATE INDEX IF NOT EXISTS row_journal_failed_newest
    ON middleware.row_journal (work_table, finished_at DESC, row_id DESC) WHERE result = 2;
-- The status's "done/failed today" and the last-24-hours chart: one range scan of finish times. The
-- entries of rows in hand (no finish time) stay out.
CREATE INDEX IF NOT EXISTS row_journal_finished
    ON middleware.row_journal (finished_at) INCLUDE (work_table, row_id, result) WHERE finished_at IS NOT NULL;
-- Entries of rows finished without an outcome: the status leaves those rows out of its claimed candidates
-- without reading each (they stay taken with result 0 for good, and would otherwise be read every time).
CREATE INDEX IF NOT EXISTS row_journal_skipped
    ON middleware.row_journal (work_table, row_id) WHERE result = 0 AND finished_at IS NOT NULL;
-- The status's claimed and stuck rows: taken, no outcome written (a row enters at its claim, leaves at its outcome).
CREATE INDEX IF NOT EXISTS examorder_in_hand ON middleware.examorder (id) WHERE if_flag = 1 AND result = 0;
CREATE INDEX IF NOT EXISTS examreport_in_hand ON middleware.examreport (id) WHERE if_flag = 1 AND result = 0;
CREATE INDEX IF NOT EXISTS examlocation_in_hand ON middleware.examlocation (id) WHERE if_flag = 1 AND result = 0;
-- Delivered rows by create_date: the status counts those without a journal finish time by it.
CREATE INDEX IF NOT EXISTS examorder_delivered_created ON middleware.examorder (create_date) WHERE result = 1;
CREATE INDEX IF NOT EXISTS examreport_delivered_created ON middleware.examreport (create_date) WHERE result = 1;
CREATE INDEX IF NOT EXISTS examlocation_delivered_created ON middleware.examlocation (create_date) WHERE result = 1;
-- Failed rows by create_date, newest first: the failed list's rows whose failure the journal does not record,
-- and the status's failed rows without a finish time.
CREATE INDEX IF NOT EXISTS examorder_failed_created
    ON middleware.examorder (create_date DESC, id DESC) WHERE result = 2;
CREATE INDEX IF NOT EXISTS examreport_failed_created
    ON middleware.examreport (create_date DESC, id DESC) WHERE result = 2;
CREATE INDEX IF NOT EXISTS examlocation_failed_created
    ON middleware.examlocation (create_date DESC, id DESC) WHERE result = 2;
-- The operators' search by patient id.
CREATE INDEX IF NOT EXISTS examorder_patient ON middleware.examorder (patient_id);

-- Every requeue by tavrinmiddle-admin (the command or the console), one entry per row, written in the requeue's
-- transaction: who did it, and what the row was before (its state, and the journal's last outcome, which the
-- next claim clears).
CREATE TABLE IF NOT EXISTS middleware.row_requeue (
    work_table        text        NOT NULL,  -- examorder, examreport or examlocation
    row_id            bigint      NOT NULL,
    requeued_at       timestamptz NOT NULL DEFAULT now(),
    requeued_by       text        NOT NULL,  -- "command:<unix user>" or "console:<user>"
    prior_state       text,                  -- waiting, stuck, done, failed or skipped
    prior_result      bigint,                -- the journal's last outcome: 1 delivered, 2 failed, 0 none
    prior_error       text,                  -- its error text
    prior_finished_at timestamptz            -- its time
);
-- A row's requeue history, oldest first.
CREATE INDEX IF NOT EXISTS row_requeue_row ON middleware.row_requeue (work_table, row_id, requeued_at);

-- Read-only staff data for the sync service.
CREATE TABLE IF NOT EXISTS middleware.procedure (
    id                text PRIMARY KEY,          -- the accession number
    "performer.actor" jsonb                      -- [{"reference":"Practitioner/<id>","display":"Operator"}, ...]
);

CREATE TABLE IF NOT EXISTS middleware.practitioner (
    id         text PRIMARY KEY,
    optional_1 text,                             -- employee number or doctor code
    name       text                              -- a JSON array of person names, as text
);

CREATE TABLE IF NOT EXISTS middleware."diagnosticReport" (
    id        text PRIMARY KEY,                  -- the accession number
    performer text                               -- a practitioner id
);

-- Notifications: the dispatcher listens on "examOrder" and "examLocation"
-- (exact letter case) for the ids of rows it is to process: issuer 'H'
-- rows that are waiting, when inserted or set back to waiting. The WHEN
-- clause keeps the function from being called at all for the many updates
-- that take a row or record its outcome.
CREATE OR REPLACE FUNCTION middleware.notify_waiting_row() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF NEW.issuer = 'H' AND NEW.if_flag = 0 THEN
        PERFORM pg_notify(TG_ARGV[0], NEW.id::text);
    END IF;
    RETURN NEW;
END
$$;

DROP TRIGGER IF EXISTS examorder_notify ON middleware.examorder;
CREATE TRIGGER examorder_notify
    AFTER INSERT OR UPDATE OF if_flag ON middleware.examorder
    FOR EACH ROW WHEN (NEW.issuer = 'H' AND NEW.if_flag = 0)
    EXECUTE FUNCTION middleware.notify_waiting_row('examOrder');

DROP TRIGGER IF EXISTS examlocation_notify ON middleware.examlocation;
CREATE TRIGGER examlocation_notify
    AFTER INSERT OR UPDATE OF if_flag ON middleware.examlocation
    FOR EACH ROW WHEN (NEW.issuer = 'H' AND NEW.if_flag = 0)
    EXECUTE FUNCTION middleware.notify_waiting_row('examLocation');
