-- Display metadata, so that listing credentials never needs the secret.

ALTER TABLE credentials ADD COLUMN fingerprint TEXT;
ALTER TABLE credentials ADD COLUMN has_passphrase INTEGER NOT NULL DEFAULT 0;
