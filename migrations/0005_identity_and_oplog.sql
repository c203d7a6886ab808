-- Users, workspace keys, the operation log and its outbox; the outbox triggers and the backfill
-- of every record that exists so far.

CREATE TABLE users (
    user_id        TEXT PRIMARY KEY,
    display_name   TEXT NOT NULL,
    ed25519_pubkey BLOB NOT NULL,
    x25519_pubkey  BLOB NOT NULL,
    created_at     INTEGER NOT NULL,
    updated_at     INTEGER NOT NULL
);

CREATE TABLE team_keys (
    team_id           TEXT NOT NULL REFERENCES teams(team_id),
    key_version       INTEGER NOT NULL,
    recipient_user_id TEXT NOT NULL REFERENCES users(user_id),
    wrapped_key       BLOB NOT NULL,
    created_by        TEXT NOT NULL,
    created_at        INTEGER NOT NULL,
    PRIMARY KEY (team_id, key_version, recipient_user_id)
);

CREATE TABLE operations_log (
    op_id            TEXT PRIMARY KEY,
    team_id          TEXT NOT NULL,
    target_table     TEXT NOT NULL,
    record_id        TEXT NOT NULL,
    action           TEXT NOT NULL CHECK (action IN ('INSERT', 'UPDATE', 'DELETE')),
    payload_json     TEXT NOT NULL,
    hlc              TEXT NOT NULL,
    author_user_id   TEXT NOT NULL,
    author_device_id TEXT NOT NULL,
    signature        BLOB NOT NULL,
    received_at      INTEGER NOT NULL
);

CREATE INDEX idx_oplog_team_hlc ON operations_log(team_id, hlc);
CREATE INDEX idx_oplog_record ON operations_log(target_table, record_id);

CREATE TABLE oplog_outbox (
    seq          INTEGER PRIMARY KEY AUTOINCREMENT,
    target_table TEXT NOT NULL,
    record_id    TEXT NOT NULL,
    team_id      TEXT NOT NULL,
    old_row      TEXT,
    new_row      TEXT NOT NULL
);

-- Per-field HLC clocks for field-level LWW merges
ALTER TABLE teams ADD COLUMN field_clocks TEXT NOT NULL DEFAULT '{}';
ALTER TABLE credentials ADD COLUMN field_clocks TEXT NOT NULL DEFAULT '{}';
ALTER TABLE tags ADD COLUMN field_clocks TEXT NOT NULL DEFAULT '{}';
ALTER TABLE connection_tags ADD COLUMN field_clocks TEXT NOT NULL DEFAULT '{}';
ALTER TABLE known_hosts ADD COLUMN field_clocks TEXT NOT NULL DEFAULT '{}';

-- Secrets sealed by the old scheme wait here until the next unlock re-seals them.
ALTER TABLE credentials ADD COLUMN legacy_secret BLOB;
UPDATE credentials SET legacy_secret = encrypted_secret, encrypted_secret = NULL
WHERE encrypted_secret IS NOT NULL;

CREATE TRIGGER oplog_teams_insert AFTER INSERT ON teams
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('teams', {{record_id:teams:NEW}}, NEW.team_id, NULL, {{image:teams:NEW}});
END;

CREATE TRIGGER oplog_teams_update AFTER UPDATE OF {{columns:teams}} ON teams
BEGIN
    INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
    VALUES ('teams', {{record_id:teams:NEW}}, NEW.team_id, {{image:teams:OLD}}, {{image:teams:NEW}});
END;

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

-- Backfill: one insert entry per existing record, deleted ones included, parents first.

INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
SELECT 'teams', {{record_id:teams:t}}, t.team_id, NULL, {{image:teams:t}}
FROM teams t
ORDER BY t.created_at, t.team_id;

INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
SELECT 'credentials', {{record_id:credentials:c}}, c.team_id, NULL, {{image:credentials:c}}
FROM credentials c
ORDER BY c.created_at, c.id;

INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
SELECT 'tags', {{record_id:tags:g}}, g.team_id, NULL, {{image:tags:g}}
FROM tags g
ORDER BY g.created_at, g.id;

-- A connection comes after every jump host on its chain: by depth along jump_host_id, then by
-- creation. The walk is bounded by the number of connections, so a cycle cannot run away.
WITH RECURSIVE chain(id, hop, depth) AS (
    SELECT id, jump_host_id, 0 FROM connections
    UNION ALL
    SELECT chain.id, j.jump_host_id, chain.depth + 1
    FROM chain JOIN connections j ON j.id = chain.hop
    WHERE chain.depth < (SELECT COUNT(*) FROM connections)
),
depths(id, depth) AS (SELECT id, MAX(depth) FROM chain GROUP BY id)
INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
SELECT 'connections', {{record_id:connections:c}}, c.team_id, NULL, {{image:connections:c}}
FROM connections c JOIN depths d ON d.id = c.id
ORDER BY d.depth, c.created_at, c.id;

INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
SELECT 'connection_tags', {{record_id:connection_tags:l}}, l.team_id, NULL, {{image:connection_tags:l}}
FROM connection_tags l
ORDER BY l.updated_at, l.connection_id, l.tag_id;

INSERT INTO oplog_outbox (target_table, record_id, team_id, old_row, new_row)
SELECT 'known_hosts', {{record_id:known_hosts:k}}, k.team_id, NULL, {{image:known_hosts:k}}
FROM known_hosts k
ORDER BY k.created_at, k.id;
