// Logger core.
