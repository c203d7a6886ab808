-- A removal names how far the remover had seen the removed member's operations (the newest
-- timestamp of theirs in its log); the member's later operations never count.
ALTER TABLE team_members ADD COLUMN seen_through TEXT;

DROP TRIGGER oplog_team_members_insert;
DROP TRIGGER oplog_team_members_update;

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
