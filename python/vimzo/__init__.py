"""vimzo: end-to-end encrypted containers shared between users."""

# The one place the version is written: the build backend reads it from here
# for the wheel's metadata.
__version__ = "0.1.0"
