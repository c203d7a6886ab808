-- Devices this one knows how to reach.

CREATE TABLE peers (
    node_id       TEXT PRIMARY KEY,
    user_id       TEXT,
    device_id     TEXT,
    display_name  TEXT,
    user_key      BLOB,
    addresses     TEXT NOT NULL DEFAULT '[]',
    is_manual     INTEGER NOT NULL DEFAULT 0,
    discovered_at INTEGER,
    last_seen     INTEGER,
    last_error    TEXT,
    created_at    INTEGER NOT NULL
);
