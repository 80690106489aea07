"""The local store: blobs kept under names cut from SHA-384 digests."""
