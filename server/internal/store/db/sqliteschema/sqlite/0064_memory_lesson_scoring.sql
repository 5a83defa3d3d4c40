-- Every save of a plan's task scores the lessons its developer and QA runs
-- cited, so that lookup runs on each engine save. It reads a run's citations
-- from an index that holds all it needs, and tells a lesson from the other
-- records it cited in an index of lessons alone, so the many records that are
-- not lessons are ruled out without reading their rows.

CREATE INDEX memory_usage_cited ON memory_usage_signals(run_id, memory_id, revision, role, via, file_state)
WHERE via = 'cited' AND file_state = '';

CREATE INDEX memories_lessons ON memories(id, revision)
WHERE lesson = 1 AND status IN ('auto', 'verified');
