-- Demo data for the local stack (scripts/run): the staff of exam ACC-001 as the
-- HIS order writer looks them up. The operator (Practitioner/OP-1) took the
-- images; the reporting doctor (Practitioner/DR-1) signed the report.

INSERT INTO middleware.practitioner (id, optional_1, name) VALUES
    ('OP-1', '198501012010011001', '[{"use":"official","given":["Budi"],"family":"Santoso"}]'),
    ('DR-1', 'D0002', '[{"use":"official","given":["Dewi","Lestari"],"family":"Sp.Rad"}]')
ON CONFLICT (id) DO NOTHING;

INSERT INTO middleware.procedure (id, "performer.actor") VALUES
    ('ACC-001', '[{"reference":"Practitioner/OP-1","display":"Operator"}]')
ON CONFLICT (id) DO NOTHING;

INSERT INTO middleware."diagnosticReport" (id, performer) VALUES ('ACC-001', 'DR-1')
ON CONFLICT (id) DO NOTHING;
