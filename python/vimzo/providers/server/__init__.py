"""The server package: the one server session and the server client."""
