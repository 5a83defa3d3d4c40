-- Phantom paths: text taken for a path while no such file existed made the
-- file check archive records in error. Those records come back (each one
-- leaves a 'restored' change event through the revision trigger), no record
-- stays marked missing, and the empty-digest fingerprints behind them go;
-- real files are fingerprinted again on their next read.

UPDATE memories SET status = 'auto', updated_at = now()
WHERE status = 'archived' AND file_state = 'missing' AND missing_checks >= 3 AND origin <> 'user';

UPDATE memories SET file_state = '', missing_checks = 0, file_checked_at = NULL
WHERE file_state = 'missing';

DELETE FROM memory_file_fingerprints WHERE digest = '';
