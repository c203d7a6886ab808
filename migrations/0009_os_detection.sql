-- The OS a session detected, and the user's own choice, per connection on this device.

ALTER TABLE connection_local_state ADD COLUMN os_id TEXT;
ALTER TABLE connection_local_state ADD COLUMN os_name TEXT;
ALTER TABLE connection_local_state ADD COLUMN os_detected_at INTEGER;
ALTER TABLE connection_local_state ADD COLUMN os_override TEXT;
