-- The records of one place (scope, project and staff agent), for the
-- near-duplicate check of a record with common words: reading the place is
-- then cheaper than reading every place's holders of those words.
CREATE INDEX memories_place ON memories(scope, project_id, staff_agent_id);
