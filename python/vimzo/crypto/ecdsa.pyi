"""ECDSA with SHA-384 over P-384 keys."""
from vimzo.crypto._openssl import ec

ECDSA: ec.ECDSA

def sign(private_key: ec.EllipticCurvePrivateKey, data: bytes) -> bytes: ...
def verify(public_key: ec.EllipticCurvePublicKey, data: bytes, signature: bytes) -> None: ...
