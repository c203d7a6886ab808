-- The activity feed reads the whole log newest first, or one record's operations by record id.
CREATE INDEX idx_oplog_hlc ON operations_log(hlc);
CREATE INDEX idx_oplog_record_id ON operations_log(record_id);
