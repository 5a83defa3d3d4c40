-- The activity feed of a chat thread: things the chat started that run
-- elsewhere (team plans, test runs).

CREATE TABLE chat_activity (
  thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  ref TEXT NOT NULL,
  created_at TIMESTAMP NOT NULL DEFAULT (now()),
  cleared_at TIMESTAMP,
  PRIMARY KEY (thread_id, kind, ref)
);

CREATE INDEX chat_activity_project ON chat_activity(project_id, created_at) WHERE cleared_at IS NULL;
CREATE INDEX chat_activity_reference ON chat_activity(kind, ref);

-- Team plans are recorded on the chat they came from, not on the team's
-- execution thread.
INSERT OR IGNORE INTO chat_activity(thread_id, project_id, kind, ref, created_at)
SELECT t.source_thread_id, p.project_id, 'team', p.id, p.created_at
FROM agent_plans p JOIN threads t ON t.id = p.thread_id
WHERE t.source_thread_id IS NOT NULL;

-- Test runs a thread started, where that thread still exists.
INSERT OR IGNORE INTO chat_activity(thread_id, project_id, kind, ref, created_at)
SELECT t.id, t.project_id, 'test', f.id, f.started_at
FROM flow_runs f JOIN threads t ON t.id = json_extract(f.result, '$.initiator.thread_id')
WHERE json_extract(f.result, '$.initiator.kind') = 'thread';
