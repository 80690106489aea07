"""vimzo: end-to-end encrypted containers shared between users.

Start with `vimzo._front`: initialize() configures the library (it must be
called first), login() and logout() open and end a user's session. Accounts
live in `vimzo.user`: create(), delete(), change_credentials() and
get_backup_reminder(), and the User record. Containers are
`vimzo.crypto.container.Container`, shared through `vimzo.access.Access`.

The guide, docs/guide.md in the source tree, walks through all of it with a
sandbox server, and ends with troubleshooting and a table of errors.
"""

# The one place the version is written: the build backend reads it from here
# for the wheel's metadata.
__version__ = "0.1.0"
