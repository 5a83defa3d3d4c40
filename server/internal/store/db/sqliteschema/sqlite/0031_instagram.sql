-- Instagram accounts: the account type, and when the current token was issued
-- (long-lived tokens are refreshed by age).

ALTER TABLE social_accounts ADD COLUMN account_type TEXT NOT NULL DEFAULT ''
  CHECK (account_type IN ('', 'BUSINESS', 'MEDIA_CREATOR'));
ALTER TABLE social_accounts ADD COLUMN token_issued_at TIMESTAMP;

UPDATE social_accounts SET token_issued_at = updated_at;
