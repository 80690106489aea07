"""The server package: the one server session and the server client."""
from vimzo.providers.server import client
from vimzo.providers.server.session import session

__all__ = ["client", "session"]
