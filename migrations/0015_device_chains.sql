-- Each operation of a shared workspace names its device's previous one there (prev, signed), and
-- counts only while that chain is whole back to the device's first (linked, kept by the checks).
ALTER TABLE operations_log ADD COLUMN prev TEXT NOT NULL DEFAULT '';
ALTER TABLE operations_log ADD COLUMN linked INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_oplog_prev ON operations_log(prev) WHERE prev != '';
CREATE INDEX idx_oplog_device ON operations_log(team_id, author_device_id, hlc);
