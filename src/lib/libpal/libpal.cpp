// Platform start-up and shutdown.
