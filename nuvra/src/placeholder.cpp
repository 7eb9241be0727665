// Store library.
