-- Events every view of a thread shares: those outside any run, memory changes
-- and plan, task, team, work and plan-note events. Prefixes are written as
-- ranges so the index serves them.

CREATE INDEX IF NOT EXISTS events_thread_shared_history ON events(thread_id, cursor)
WHERE run_id IS NULL OR run_id = ''
   OR type = 'memory.changed'
   OR (type >= 'plan.' AND type < 'plan/')
   OR (type >= 'task.' AND type < 'task/')
   OR (type >= 'team.' AND type < 'team/')
   OR (type >= 'work.' AND type < 'work/')
   OR (type >= 'plan_notes.' AND type < 'plan_notes/');
