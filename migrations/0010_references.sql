-- Records arrive from other devices in any order, and a record may refer to one that is not here
-- yet (a jump host, a credential, a tag, a workspace): the rows keep the reference as written and
-- readers treat a missing row as a deleted one. Only the device-local state still refers to its
-- connection.

CREATE TABLE credentials_new (
    id               TEXT PRIMARY KEY,
    team_id          TEXT NOT NULL,
    name             TEXT NOT NULL,
    cred_type        TEXT NOT NULL CHECK (cred_type IN ('PASSWORD', 'KEY', 'AGENT')),
    username         TEXT,
    encrypted_secret BLOB,
    public_key       TEXT,
    created_at       INTEGER NOT NULL,
    updated_at       INTEGER NOT NULL,
    is_deleted       INTEGER NOT NULL DEFAULT 0,
    fingerprint      TEXT,
    has_passphrase   INTEGER NOT NULL DEFAULT 0,
    field_clocks     TEXT NOT NULL DEFAULT '{}',
    legacy_secret    BLOB
);

INSERT INTO credentials_new (id, team_id, name, cred_type, username, encrypted_secret, public_key, created_at,
                             updated_at, is_deleted, fingerprint, has_passphrase, field_clocks, legacy_secret)
SELECT id, team_id, name, cred_type, username, encrypted_secret, public_key, created_at,
       updated_at, is_deleted, fingerprint, has_passphrase, field_clocks, legacy_secret FROM credentials;

CREATE TABLE connections_new (
    id            TEXT PRIMARY KEY,
    team_id       TEXT NOT NULL,
    name          TEXT NOT NULL,
    host          TEXT NOT NULL,
    port          INTEGER NOT NULL DEFAULT 22,
    username      TEXT,
    credential_id TEXT,
    jump_host_id  TEXT,
    notes         TEXT NOT NULL DEFAULT '',
    -- Per-field HLC clocks for field-level LWW merges
    field_clocks  TEXT NOT NULL DEFAULT '{}',
    created_at    INTEGER NOT NULL,
    updated_at    INTEGER NOT NULL,
    is_deleted    INTEGER NOT NULL DEFAULT 0,
    port_forwards TEXT NOT NULL DEFAULT '[]'
);

INSERT INTO connections_new (id, team_id, name, host, port, username, credential_id, jump_host_id, notes,
                             field_clocks, created_at, updated_at, is_deleted, port_forwards)
SELECT id, team_id, name, host, port, username, credential_id, jump_host_id, notes,
       field_clocks, created_at, updated_at, is_deleted, port_forwards FROM connections;

CREATE TABLE connection_local_state_new (
    connection_id     TEXT PRIMARY KEY REFERENCES connections_new(id),
    is_favorite       INTEGER NOT NULL DEFAULT 0,
    last_connected_at INTEGER,
    connect_count     INTEGER NOT NULL DEFAULT 0,
    os_id             TEXT,
    os_name           TEXT,
    os_detected_at    INTEGER,
    os_override       TEXT
);

INSERT INTO connection_local_state_new (connection_id, is_favorite, last_connected_at, connect_count, os_id,
                                        os_name, os_detected_at, os_override)
SELECT connection_id, is_favorite, last_connected_at, connect_count, os_id,
       os_name, os_detected_at, os_override FROM connection_local_state;

CREATE TABLE tags_new (
    id           TEXT PRIMARY KEY,
    team_id      TEXT NOT NULL,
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
    connection_id TEXT NOT NULL,
    tag_id        TEXT NOT NULL,
    team_id       TEXT NOT NULL,
    updated_at    INTEGER NOT NULL,
    is_deleted    INTEGER NOT NULL DEFAULT 0,
    field_clocks  TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY (connection_id, tag_id)
);

INSERT INTO connection_tags_new (connection_id, tag_id, team_id, updated_at, is_deleted, field_clocks)
SELECT connection_id, tag_id, team_id, updated_at, is_deleted, field_clocks FROM connection_tags;

CREATE TABLE known_hosts_new (
    id                TEXT PRIMARY KEY,
    team_id           TEXT NOT NULL,
    host              TEXT NOT NULL COLLATE NOCASE,
    port              INTEGER NOT NULL,
    key_type          TEXT NOT NULL,
    public_key        TEXT NOT NULL,
    fingerprint       TEXT NOT NULL,
    created_at        INTEGER NOT NULL,
    updated_at        INTEGER NOT NULL,
    is_deleted        INTEGER NOT NULL DEFAULT 0,
    is_cert_authority INTEGER NOT NULL DEFAULT 0,
    field_clocks      TEXT NOT NULL DEFAULT '{}'
);

INSERT INTO known_hosts_new (id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at,
                             is_deleted, is_cert_authority, field_clocks)
SELECT id, team_id, host, port, key_type, public_key, fingerprint, created_at, updated_at,
       is_deleted, is_cert_authority, field_clocks FROM known_hosts;

DROP TABLE connection_local_state;
DROP TABLE connection_tags;
DROP TABLE connections;
DROP TABLE credentials;
DROP TABLE tags;
DROP TABLE known_hosts;
ALTER TABLE credentials_new RENAME TO credentials;
ALTER TABLE connections_new RENAME TO connections;
ALTER TABLE connection_local_state_new RENAME TO connection_local_state;
ALTER TABLE tags_new RENAME TO tags;
ALTER TABLE connection_tags_new RENAME TO connection_tags;
ALTER TABLE known_hosts_new RENAME TO known_hosts;

CREATE INDEX idx_credentials_team ON credentials(team_id, is_deleted);
CREATE INDEX idx_connections_team ON connections(team_id, is_deleted);
CREATE INDEX idx_tags_name ON tags(team_id, key, value);
CREATE INDEX idx_connection_tags_tag ON connection_tags(tag_id);
CREATE INDEX idx_known_hosts_lookup ON known_hosts(team_id, host, port, is_deleted);

CREATE TRIGGER oplog_credentials_insert AFTER INSERT ON credentials
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('credentials', {{record_id:credentials:NEW}}, NEW.team_id, NULL, {{image:credentials:NEW}});
END;

CREATE TRIGGER oplog_credentials_update AFTER UPDATE OF {{columns:credentials}} ON credentials
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('credentials', {{record_id:credentials:NEW}}, NEW.team_id, {{image:credentials:OLD}}, {{image:credentials:NEW}});
END;

CREATE TRIGGER oplog_connections_insert AFTER INSERT ON connections
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('connections', {{record_id:connections:NEW}}, NEW.team_id, NULL, {{image:connections:NEW}});
END;

CREATE TRIGGER oplog_connections_update AFTER UPDATE OF {{columns:connections}} ON connections
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('connections', {{record_id:connections:NEW}}, NEW.team_id, {{image:connections:OLD}}, {{image:connections:NEW}});
END;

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

CREATE TRIGGER oplog_known_hosts_insert AFTER INSERT ON known_hosts
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('known_hosts', {{record_id:known_hosts:NEW}}, NEW.team_id, NULL, {{image:known_hosts:NEW}});
END;

CREATE TRIGGER oplog_known_hosts_update AFTER UPDATE OF {{columns:known_hosts}} ON known_hosts
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('known_hosts', {{record_id:known_hosts:NEW}}, NEW.team_id, {{image:known_hosts:OLD}}, {{image:known_hosts:NEW}});
END;
