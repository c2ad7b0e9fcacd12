// Shared helpers for tests live in test_support.h.
