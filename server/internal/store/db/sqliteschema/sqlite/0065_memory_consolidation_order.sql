-- The consolidation claim walks the records of a project that can be
-- candidates (not a lesson, no staff agent) by last use, age and id, one
-- status group at a time, and stops once its candidates are certain. This
-- index holds those columns in that order, with the status after them, so
-- the walk streams index entries instead of sorting every record's row
-- first; a record's row is read only where the walk needs its fingerprint
-- (it has a seen mark).
CREATE INDEX memories_consolidation_order
  ON memories(project_id, lesson, staff_agent_id, last_used_at, created_at, id, status);
