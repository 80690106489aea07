"""The provider layer: `get()` yields the active provider."""
