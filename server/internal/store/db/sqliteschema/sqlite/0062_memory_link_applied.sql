-- A link batch computed while other memories were written stays good: every
-- memory written since its read is queued and, when its own batch is
-- applied, repairs the pairs it has with the batch. Only two things spoil a
-- batch between its read and its write: a change to one of its own memories,
-- which the write checks directly, and another refresh's batch written in
-- between, whose pairs the batch's write would replace with older ones. This
-- counter, raised by every applied batch, tells the latter. Without it a
-- steady stream of memory writes kept every batch from being applied.
ALTER TABLE memory_link_epoch ADD COLUMN applied INTEGER NOT NULL DEFAULT 0;
