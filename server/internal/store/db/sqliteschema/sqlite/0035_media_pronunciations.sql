-- How generated speech says a term, per project and language.

CREATE TABLE media_pronunciations (
  project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
  lang TEXT NOT NULL CHECK (length(lang) BETWEEN 2 AND 3 AND lang NOT GLOB '*[^a-z]*'),
  term TEXT NOT NULL CHECK (length(trim(term)) BETWEEN 1 AND 100),
  say TEXT NOT NULL CHECK (length(trim(say)) BETWEEN 1 AND 200),
  PRIMARY KEY (project_id, lang, term)
);
