-- Team members, workspace keys without foreign keys, operation validity and invites.

CREATE TABLE team_members (
    team_id        TEXT NOT NULL,
    user_id        TEXT NOT NULL,
    display_name   TEXT NOT NULL,
    role           TEXT NOT NULL CHECK (role IN ('ADMIN', 'EDITOR', 'READER')),
    ed25519_pubkey BLOB NOT NULL,
    x25519_pubkey  BLOB NOT NULL,
    added_by       TEXT,
    created_at     INTEGER NOT NULL,
    updated_at     INTEGER NOT NULL,
    is_deleted     INTEGER NOT NULL DEFAULT 0,
    field_clocks   TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY (team_id, user_id)
);

CREATE INDEX idx_team_members_user ON team_members(user_id);

-- A member's wrapped key may arrive in the same batch as the records it refers to, in any order.
CREATE TABLE team_keys_new (
    team_id           TEXT NOT NULL,
    key_version       INTEGER NOT NULL,
    recipient_user_id TEXT NOT NULL,
    wrapped_key       BLOB NOT NULL,
    created_by        TEXT NOT NULL,
    created_at        INTEGER NOT NULL,
    updated_at        INTEGER NOT NULL DEFAULT 0,
    field_clocks      TEXT NOT NULL DEFAULT '{}',
    PRIMARY KEY (team_id, key_version, recipient_user_id)
);

INSERT INTO team_keys_new (team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at, updated_at)
SELECT team_id, key_version, recipient_user_id, wrapped_key, created_by, created_at, created_at FROM team_keys;

DROP TABLE team_keys;
ALTER TABLE team_keys_new RENAME TO team_keys;

CREATE INDEX idx_team_keys_recipient ON team_keys(recipient_user_id);

-- Every operation stored before counts.
ALTER TABLE operations_log ADD COLUMN valid INTEGER NOT NULL DEFAULT 1;
CREATE INDEX idx_oplog_team_valid ON operations_log(team_id, valid);

CREATE TABLE team_invites (
    id           TEXT PRIMARY KEY,
    team_id      TEXT NOT NULL,
    role         TEXT NOT NULL CHECK (role IN ('ADMIN', 'EDITOR', 'READER')),
    secret_hash  BLOB NOT NULL,
    created_at   INTEGER NOT NULL,
    expires_at   INTEGER NOT NULL,
    revoked      INTEGER NOT NULL DEFAULT 0,
    used_by      TEXT,
    used_by_name TEXT,
    used_at      INTEGER
);

CREATE INDEX idx_team_invites_team ON team_invites(team_id);

CREATE TRIGGER oplog_team_members_insert AFTER INSERT ON team_members
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('team_members', {{record_id:team_members:NEW}}, NEW.team_id, NULL, {{image:team_members:NEW}});
END;

CREATE TRIGGER oplog_team_members_update AFTER UPDATE OF {{columns:team_members}} ON team_members
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('team_members', {{record_id:team_members:NEW}}, NEW.team_id, {{image:team_members:OLD}}, {{image:team_members:NEW}});
END;

CREATE TRIGGER oplog_team_keys_insert AFTER INSERT ON team_keys
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('team_keys', {{record_id:team_keys:NEW}}, NEW.team_id, NULL, {{image:team_keys:NEW}});
END;

CREATE TRIGGER oplog_team_keys_update AFTER UPDATE OF {{columns:team_keys}} ON team_keys
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('team_keys', {{record_id:team_keys:NEW}}, NEW.team_id, {{image:team_keys:OLD}}, {{image:team_keys:NEW}});
END;
