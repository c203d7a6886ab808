-- Workspaces, credentials, connections, tags and the device-local tables.

CREATE TABLE teams (
    team_id            TEXT PRIMARY KEY,
    name               TEXT NOT NULL,
    description        TEXT NOT NULL DEFAULT '',
    is_personal        INTEGER NOT NULL DEFAULT 0,
    encrypted_team_key BLOB,
    key_version        INTEGER NOT NULL DEFAULT 0,
    created_by         TEXT,
    created_at         INTEGER NOT NULL,
    updated_at         INTEGER NOT NULL,
    is_deleted         INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE credentials (
    id               TEXT PRIMARY KEY,
    team_id          TEXT NOT NULL REFERENCES teams(team_id),
    name             TEXT NOT NULL,
    cred_type        TEXT NOT NULL CHECK (cred_type IN ('PASSWORD', 'KEY', 'AGENT')),
    username         TEXT,
    encrypted_secret BLOB,
    public_key       TEXT,
    created_at       INTEGER NOT NULL,
    updated_at       INTEGER NOT NULL,
    is_deleted       INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_credentials_team ON credentials(team_id, is_deleted);

CREATE TABLE connections (
    id            TEXT PRIMARY KEY,
    team_id       TEXT NOT NULL REFERENCES teams(team_id),
    name          TEXT NOT NULL,
    host          TEXT NOT NULL,
    port          INTEGER NOT NULL DEFAULT 22,
    username      TEXT,
    credential_id TEXT REFERENCES credentials(id),
    jump_host_id  TEXT REFERENCES connections(id),
    notes         TEXT NOT NULL DEFAULT '',
    -- Per-field HLC clocks for field-level LWW merges
    field_clocks  TEXT NOT NULL DEFAULT '{}',
    created_at    INTEGER NOT NULL,
    updated_at    INTEGER NOT NULL,
    is_deleted    INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_connections_team ON connections(team_id, is_deleted);

CREATE TABLE tags (
    id         TEXT PRIMARY KEY,
    team_id    TEXT NOT NULL REFERENCES teams(team_id),
    key        TEXT NOT NULL DEFAULT '' COLLATE NOCASE,
    value      TEXT NOT NULL COLLATE NOCASE,
    color      TEXT,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    is_deleted INTEGER NOT NULL DEFAULT 0,
    UNIQUE (team_id, key, value)
);

CREATE TABLE connection_tags (
    connection_id TEXT NOT NULL REFERENCES connections(id),
    tag_id        TEXT NOT NULL REFERENCES tags(id),
    team_id       TEXT NOT NULL REFERENCES teams(team_id),
    updated_at    INTEGER NOT NULL,
    is_deleted    INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (connection_id, tag_id)
);

CREATE INDEX idx_connection_tags_tag ON connection_tags(tag_id);

-- Local-only tables

CREATE TABLE connection_local_state (
    connection_id     TEXT PRIMARY KEY REFERENCES connections(id),
    is_favorite       INTEGER NOT NULL DEFAULT 0,
    last_connected_at INTEGER,
    connect_count     INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE smart_views (
    id         TEXT PRIMARY KEY,
    name       TEXT NOT NULL,
    query      TEXT NOT NULL,
    position   INTEGER NOT NULL DEFAULT 0,
    created_at INTEGER NOT NULL
);

CREATE TABLE app_settings (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
