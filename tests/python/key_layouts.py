"""P-384 private keys in the layouts a PEM file may hold, built by the tests
themselves from a key's numbers: PKCS #8 (as the crypto entry writes it) and
SEC 1, each with or without the public point."""
import base64

CURVE_OID = b"\x06\x05\x2b\x81\x04\x00\x22"
EC_PUBLIC_KEY_OID = b"\x06\x07\x2a\x86\x48\xce\x3d\x02\x01"


def tlv(tag, content):
    """One DER element, its length in the fewest bytes."""
    size = len(content)
    if size < 0x80:
        length = bytes([size])
    else:
        digits = size.to_bytes((size.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(digits)]) + digits
    return bytes([tag]) + length + content


def parts(key):
    """The 48-byte scalar and the uncompressed point of a private key object."""
    numbers = key.private_numbers()
    public = numbers.public_numbers
    point = b"\x04" + public.x.to_bytes(48, "big") + public.y.to_bytes(48, "big")
    return numbers.private_value.to_bytes(48, "big"), point


def _ec_private_key(scalar, point, curve):
    body = b"\x02\x01\x01" + tlv(0x04, scalar)
    if curve:
        body += tlv(0xa0, CURVE_OID)
    if point:
        body += tlv(0xa1, tlv(0x03, b"\x00" + point))
    return tlv(0x30, body)


def sec1(scalar, point=None):
    return _ec_private_key(scalar, point, curve=True)


def pkcs8(scalar, point=None):
    return tlv(0x30, b"\x02\x01\x00" + tlv(0x30, EC_PUBLIC_KEY_OID + CURVE_OID)
               + tlv(0x04, _ec_private_key(scalar, point, curve=False)))


def pem(der, label="PRIVATE KEY"):
    body = base64.b64encode(der).decode("ascii")
    lines = "".join(body[i:i + 64] + "\n" for i in range(0, len(body), 64))
    return "-----BEGIN %s-----\n%s-----END %s-----\n" % (label, lines, label)


def der_of(pem_text):
    """The DER inside PEM text (or bytes) of one block."""
    if isinstance(pem_text, bytes):
        pem_text = pem_text.decode("ascii")
    return base64.b64decode("".join(pem_text.strip().splitlines()[1:-1]))
