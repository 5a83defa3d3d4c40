-- Memory history: further source quotes of a record, and the sources whose
-- automatic replay must stop because the user deleted the record learned
-- from them. Withdrawals have no foreign keys: they outlive the record.

CREATE TABLE memory_source_quotes (
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE,
  quote TEXT NOT NULL CONSTRAINT memory_source_quotes_quote_check CHECK (memory_has_secret(quote) = 0),
  quote_hash TEXT NOT NULL,
  PRIMARY KEY (memory_id, quote_hash)
);

CREATE TABLE memory_history_withdrawals (
  memory_id TEXT NOT NULL,
  text_hash TEXT NOT NULL,
  project_id TEXT NOT NULL,
  staff_agent_id TEXT NOT NULL,
  source_run_id TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  quote TEXT NOT NULL CONSTRAINT memory_history_withdrawals_quote_check CHECK (memory_has_secret(quote) = 0),
  quote_hash TEXT NOT NULL,
  deleted_at TIMESTAMP NOT NULL DEFAULT (now()),
  PRIMARY KEY (memory_id, source_run_id, quote_hash)
);

CREATE INDEX memory_history_withdrawals_scope ON memory_history_withdrawals(project_id, staff_agent_id, source_run_id);
CREATE INDEX memory_history_withdrawals_hash ON memory_history_withdrawals(project_id, text_hash);

-- Before the delete, while the reinforcements, links and quotes that the
-- delete cascades away are still readable. The record's quote is kept unless
-- it holds a secret or is a terminal capture label without a run behind it.
CREATE TRIGGER memory_history_user_deleted
BEFORE DELETE ON memories
WHEN (SELECT source FROM write_context) = 'user' AND (SELECT applying FROM write_context) = 0
BEGIN
  INSERT INTO memory_history_withdrawals(memory_id, text_hash, project_id, staff_agent_id, source_run_id,
                                         source_kind, quote, quote_hash)
  SELECT OLD.id, memory_fingerprint(OLD.text), coalesce(OLD.project_id, ''), coalesce(OLD.staff_agent_id, ''),
         src.run, OLD.source_kind, q.quote, memory_fingerprint(q.quote)
  FROM (SELECT CASE
                 WHEN OLD.quote IS NULL THEN ''
                 WHEN memory_has_secret(OLD.quote) = 1 THEN ''
                 WHEN OLD.source_run_id IS NULL AND substr(OLD.quote, 1, length('terminal · ')) = 'terminal · ' THEN ''
                 ELSE OLD.quote END AS quote) AS q,
       (SELECT coalesce(OLD.source_run_id, '') AS run
        UNION SELECT source_run FROM memory_reinforcements WHERE memory_id = OLD.id
        UNION SELECT to_ref FROM memory_links
              WHERE from_memory = OLD.id AND to_type = 'run' AND relation = 'derived_from') AS src
  WHERE true
  ON CONFLICT DO NOTHING;

  INSERT INTO memory_history_withdrawals(memory_id, text_hash, project_id, staff_agent_id, source_run_id,
                                         source_kind, quote, quote_hash)
  SELECT OLD.id, memory_fingerprint(OLD.text), coalesce(OLD.project_id, ''), coalesce(OLD.staff_agent_id, ''),
         '', OLD.source_kind, s.quote, s.quote_hash
  FROM memory_source_quotes s
  WHERE s.memory_id = OLD.id
  ON CONFLICT DO NOTHING;
END;
