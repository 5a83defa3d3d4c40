-- The leftmost column of events_run_type serves run lookups.

DROP INDEX IF EXISTS events_run;
