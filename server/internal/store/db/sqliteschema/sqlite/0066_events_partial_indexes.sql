-- Events without a thread (project and server events, such as a request
-- run's announcement) or without a run (thread, plan and work events) have
-- no entry anyone looks up in these indexes: every reader names a thread or a
-- run by equality, a join or IN, which implies a non-NULL key, so the partial
-- forms serve the same reads and such an event's insert skips them.
-- events_thread stays whole: the scoped feed finds thread-less events of a
-- cursor window through it.

DROP INDEX IF EXISTS events_run_type;
CREATE INDEX events_run_type ON events(run_id, type) WHERE run_id IS NOT NULL;

DROP INDEX IF EXISTS events_thread_type_cursor;
CREATE INDEX events_thread_type_cursor ON events(thread_id, type, cursor) WHERE thread_id IS NOT NULL;

DROP INDEX IF EXISTS events_thread_activity;
CREATE INDEX events_thread_activity ON events(thread_id, occurred_at, cursor) WHERE thread_id IS NOT NULL;
