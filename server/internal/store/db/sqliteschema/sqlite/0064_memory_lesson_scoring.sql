-- Every save of a plan's task scores the lessons its developer and QA runs
-- cited, so that lookup runs on each engine save. A run cites many records
-- and few of them are lessons: reading every citation of the two runs and
-- then each cited record to tell the lessons apart cost more than the rest of
-- the save. The citations of lessons are kept apart here, by the citations'
-- and the records' own writes, so the scoring reads only those. A row only
-- names a citation: the scoring checks it against the citation and the
-- record themselves (revision, file state, status).

CREATE TABLE memory_lesson_citations (
  run_id TEXT NOT NULL,
  memory_id TEXT NOT NULL REFERENCES memories(id) ON DELETE CASCADE ON UPDATE CASCADE,
  PRIMARY KEY (run_id, memory_id)
) WITHOUT ROWID;

INSERT INTO memory_lesson_citations(run_id, memory_id)
SELECT DISTINCT s.run_id, s.memory_id FROM memory_usage_signals s JOIN memories m ON m.id = s.memory_id
WHERE s.via = 'cited' AND m.lesson = 1;

CREATE TRIGGER memory_lesson_cited AFTER INSERT ON memory_usage_signals
WHEN NEW.via = 'cited' AND EXISTS (SELECT 1 FROM memories WHERE id = NEW.memory_id AND lesson = 1)
BEGIN
  INSERT INTO memory_lesson_citations(run_id, memory_id) VALUES (NEW.run_id, NEW.memory_id)
  ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER memory_lesson_cited_moved AFTER UPDATE OF memory_id, run_id, via ON memory_usage_signals
BEGIN
  DELETE FROM memory_lesson_citations WHERE OLD.via = 'cited' AND run_id = OLD.run_id AND memory_id = OLD.memory_id;
  INSERT INTO memory_lesson_citations(run_id, memory_id)
  SELECT NEW.run_id, NEW.memory_id
  WHERE NEW.via = 'cited' AND EXISTS (SELECT 1 FROM memories WHERE id = NEW.memory_id AND lesson = 1)
  ON CONFLICT DO NOTHING;
END;

CREATE TRIGGER memory_lesson_citation_gone AFTER DELETE ON memory_usage_signals
WHEN OLD.via = 'cited'
BEGIN
  DELETE FROM memory_lesson_citations WHERE run_id = OLD.run_id AND memory_id = OLD.memory_id;
END;

-- A record that becomes a lesson brings the citations it already had.
CREATE TRIGGER memory_lesson_marked AFTER UPDATE OF lesson ON memories
WHEN NEW.lesson = 1 AND OLD.lesson = 0
BEGIN
  INSERT INTO memory_lesson_citations(run_id, memory_id)
  SELECT run_id, memory_id FROM memory_usage_signals WHERE memory_id = NEW.id AND via = 'cited'
  ON CONFLICT DO NOTHING;
END;
