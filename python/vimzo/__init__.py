"""vimzo: end-to-end encrypted containers shared between users."""
