-- Saved port forwards and host certificate authorities.

ALTER TABLE connections ADD COLUMN port_forwards TEXT NOT NULL DEFAULT '[]';
ALTER TABLE known_hosts ADD COLUMN is_cert_authority INTEGER NOT NULL DEFAULT 0;
