-- Trusted host keys, scoped to a workspace.

CREATE TABLE known_hosts (
    id          TEXT PRIMARY KEY,
    team_id     TEXT NOT NULL REFERENCES teams(team_id),
    host        TEXT NOT NULL COLLATE NOCASE,
    port        INTEGER NOT NULL,
    key_type    TEXT NOT NULL,
    public_key  TEXT NOT NULL,
    fingerprint TEXT NOT NULL,
    created_at  INTEGER NOT NULL,
    updated_at  INTEGER NOT NULL,
    is_deleted  INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX idx_known_hosts_lookup ON known_hosts(team_id, host, port, is_deleted);
