-- Log pages read a workspace's operations by position: (team_id, rowid) as one range.
CREATE INDEX idx_oplog_team_seq ON operations_log(team_id);
