"""ECDH over P-384 keys: the raw shared secret."""
from vimzo.crypto._openssl import ec

ECDH: ec.ECDH

def exchange(private_key: ec.EllipticCurvePrivateKey,
             public_key: ec.EllipticCurvePublicKey) -> bytes: ...
