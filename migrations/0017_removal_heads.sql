-- A removal names the heads of the removed member's device chains the remover held (a JSON array
-- of op ids): the member's operations before it count only where these lead back to them.
ALTER TABLE team_members ADD COLUMN heads TEXT;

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
