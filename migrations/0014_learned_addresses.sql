-- The socket address a known device last introduced itself from, dialled beside the manual ones.
ALTER TABLE peers ADD COLUMN learned_address TEXT;
