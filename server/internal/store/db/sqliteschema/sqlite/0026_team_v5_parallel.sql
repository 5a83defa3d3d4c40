-- The default team now runs parallel copies: raise the agent limits that are
-- still at their old defaults. A limit the user picked stays.

UPDATE app_settings SET value = '10'
WHERE key = 'agent_max_developers' AND CAST(value AS INTEGER) = 2;

UPDATE app_settings SET value = '16'
WHERE key = 'agent_max_runs' AND CAST(value AS INTEGER) = 3;
