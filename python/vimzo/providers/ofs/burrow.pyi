"""The local store: blobs as whole files under names cut from SHA-384 digests."""
import logging
import os
import pathlib
from typing import ClassVar, Optional, Union

log: logging.Logger

class VimzoBurrow:
    """Set ROOT_DIR, call initialize(), then write, read and delete blobs by seed."""
    MAX_FILE_CREATION_ATTEMPTS: ClassVar[int]
    MAX_FILE_NAME_LENGTH: ClassVar[int]
    MAX_LEVELS_DEEP: ClassVar[int]
    ROOT_DIR: str
    # Set by initialize().
    root: pathlib.Path
    def __init__(self) -> None: ...
    def initialize(self, sub_dir_seed: Optional[bytes] = None) -> None: ...
    def get_file_path(self, seed: Optional[bytes] = None) -> pathlib.Path: ...
    def get(self, seed: Optional[bytes] = None) -> bytes: ...
    # `path`: relative to `root`.
    def write_bytes(self, data: bytes, seed: Optional[bytes] = None,
                    path: Union[str, bytes, os.PathLike, None] = None) -> pathlib.Path: ...
    def delete(self, seed: Optional[bytes] = None,
               path: Union[str, bytes, os.PathLike, None] = None) -> None: ...
    def _hash_location(self, seed: bytes, filename_length: int = 8,
                       depth: int = 12) -> pathlib.Path: ...
