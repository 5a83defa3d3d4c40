-- The write context: one row through which a write transaction tells the
-- triggers who is writing (source) and whether bulk changes stay silent
-- (applying). The database handle resets it to 'user' and 0 as the last
-- statement of every write transaction, so values never leak into the next.
-- The memory maintenance triggers that read it belong in this file too.

CREATE TABLE write_context (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  source TEXT NOT NULL DEFAULT 'user',
  applying INTEGER NOT NULL DEFAULT 0 CHECK (applying IN (0, 1))
);

INSERT INTO write_context(singleton) VALUES (1);
