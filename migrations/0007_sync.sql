-- Sync positions; tags without the uniqueness constraint and with field clocks.

ALTER TABLE operations_log ADD COLUMN source_node TEXT;

CREATE TABLE sync_state (
    node_id      TEXT NOT NULL,
    team_id      TEXT NOT NULL,
    pulled_after INTEGER NOT NULL DEFAULT 0,
    pushed_after INTEGER NOT NULL DEFAULT 0,
    last_sync_at INTEGER,
    PRIMARY KEY (node_id, team_id)
);

ALTER TABLE peers ADD COLUMN last_sync_at INTEGER;
ALTER TABLE peers ADD COLUMN sync_error TEXT;

-- Two devices may create the same tag offline; both records must be accepted.
CREATE TABLE tags_new (
    id           TEXT PRIMARY KEY,
    team_id      TEXT NOT NULL REFERENCES teams(team_id),
    key          TEXT NOT NULL DEFAULT '' COLLATE NOCASE,
    value        TEXT NOT NULL COLLATE NOCASE,
    color        TEXT,
    created_at   INTEGER NOT NULL,
    updated_at   INTEGER NOT NULL,
    is_deleted   INTEGER NOT NULL DEFAULT 0,
    field_clocks TEXT NOT NULL DEFAULT '{}'
);

INSERT INTO tags_new (id, team_id, key, value, color, created_at, updated_at, is_deleted, field_clocks)
SELECT id, team_id, key, value, color, created_at, updated_at, is_deleted, field_clocks FROM tags;

CREATE TABLE connection_tags_new (
    connection_id TEXT NOT NULL REFERENCES connections(id),
    tag_id        TEXT NOT NULL REFERENCES tags_new(id),
    team_id       TEXT NOT NULL REFERENCES teams(team_id),
    updated_at    INTEGER NOT NULL,
    is_deleted    INTEGER NOT NULL DEFAULT 0,
    field_clocks  TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY (connection_id, tag_id)
);

INSERT INTO connection_tags_new (connection_id, tag_id, team_id, updated_at, is_deleted, field_clocks)
SELECT connection_id, tag_id, team_id, updated_at, is_deleted, field_clocks FROM connection_tags;

DROP TABLE connection_tags;
DROP TABLE tags;
ALTER TABLE tags_new RENAME TO tags;
ALTER TABLE connection_tags_new RENAME TO connection_tags;

CREATE INDEX idx_tags_name ON tags(team_id, key, value);
CREATE INDEX idx_connection_tags_tag ON connection_tags(tag_id);

CREATE TRIGGER oplog_tags_insert AFTER INSERT ON tags
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('tags', {{record_id:tags:NEW}}, NEW.team_id, NULL, {{image:tags:NEW}});
END;

CREATE TRIGGER oplog_tags_update AFTER UPDATE OF {{columns:tags}} ON tags
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('tags', {{record_id:tags:NEW}}, NEW.team_id, {{image:tags:OLD}}, {{image:tags:NEW}});
END;

CREATE TRIGGER oplog_connection_tags_insert AFTER INSERT ON connection_tags
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('connection_tags', {{record_id:connection_tags:NEW}}, NEW.team_id, NULL, {{image:connection_tags:NEW}});
END;

CREATE TRIGGER oplog_connection_tags_update AFTER UPDATE OF {{columns:connection_tags}} ON connection_tags
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('connection_tags', {{record_id:connection_tags:NEW}}, NEW.team_id, {{image:connection_tags:OLD}}, {{image:connection_tags:NEW}});
END;
