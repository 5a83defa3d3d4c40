-- A publication time an agent proposes. Only the user's approval writes
-- scheduled_at, so a suggestion never arms the scheduler.

ALTER TABLE marketing_posts ADD COLUMN suggested_at TIMESTAMP;
