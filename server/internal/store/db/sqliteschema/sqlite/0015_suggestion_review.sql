-- The snapshot an applied suggestion can be undone from, and snoozed dismissals.

ALTER TABLE team_suggestion_jobs ADD COLUMN review_snapshot TEXT;
ALTER TABLE team_suggestion_jobs ADD COLUMN undone_at TEXT;
ALTER TABLE team_suggestion_dismissals ADD COLUMN until_at TEXT;
