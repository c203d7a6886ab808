-- Where a peer's row was last written from (its address, an IPv6 one by its /64): strangers are
-- bounded per source.
ALTER TABLE peers ADD COLUMN source TEXT;
