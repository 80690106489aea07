"""Sealing and unsealing container keys next to OpenSSL's own P-384 figures.

    PYTHONPATH=build/python python3.8 bench/seal_bench.py [--rounds R] [--seconds S]

Each round runs `openssl speed -seconds S ecdsap384 ecdhp384` and then times,
for about S seconds each (in four slices taken in turn):
  - seal: `SEAL(container_id=..., container_keys=..., sender_keys=...,
    recip_keys=...)`, which makes one ephemeral key pair, one ECDH and one
    signature;
  - unseal: `get_container_keys(recip_keys, sender_keys)`, one verification
    and one ECDH (the sender's key taken from the ring);
  - unseal, carried key: the same without the sender's ring, which adds the
    loading of the sender's DER key.
Next to each, the same calls of the primitive modules made one after the
other from Python (no record, no base64, no key selection), which tells the
cost of the sealing code itself from that of the primitives.
The OpenSSL time of the same work comes from the figures of the same round:
a seal is one key generation, one ECDH and one signature, an unseal one
verification and one ECDH. `openssl speed` has no key-generation figure; a
key generation is one scalar multiplication, like an ECDH, and is counted as
one ECDH. Figures are medians over the rounds; the target is a time within
1.3x of OpenSSL's.
"""
import argparse
import re
import statistics
import subprocess
import sys
import uuid

from benchutil import rate

from vimzo import crypto
from vimzo.crypto import aes, ecdhe, ecdsa, p384
from vimzo.crypto.container import ContainerKeys
from vimzo.crypto.keys import AuthKey, DerivationKey, KeyRing
from vimzo.crypto.seal import SEAL

TARGET = 1.3
PASSES = 4


class PlainLockbox:
    """What a key ring reads of a decrypted key file."""

    def __init__(self, data):
        self.data = data
        self.encrypted = False


def make_ring():
    data = {"userId": str(uuid.uuid4()), "signingKeys": {}, "derivationKeys": {}}
    for kind, make in (("signingKeys", AuthKey), ("derivationKeys", DerivationKey)):
        pem = crypto.to_pem_private(make().private).decode("ascii")
        data[kind]["0"] = {"active": True, "index": 0, "isPublic": False, "key": pem}
    return KeyRing(lockbox=PlainLockbox(data))




def openssl_speed(seconds):
    """(sign/s, verify/s, ecdh op/s) of P-384 from `openssl speed`."""
    out = subprocess.run(
        ["openssl", "speed", "-seconds", str(seconds), "ecdsap384", "ecdhp384"],
        check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        universal_newlines=True).stdout
    ecdsa = re.search(r"ecdsa \(nistp384\)\s+\S+s\s+\S+s\s+([0-9.]+)\s+([0-9.]+)", out)
    ecdh = re.search(r"ecdh \(nistp384\)\s+\S+s\s+([0-9.]+)", out)
    if not ecdsa or not ecdh:
        raise RuntimeError("cannot read openssl speed output:\n%s" % out)
    return float(ecdsa.group(1)), float(ecdsa.group(2)), float(ecdh.group(1))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--seconds", type=int, default=1)
    args = parser.parse_args()

    sender, recipient = make_ring(), make_ring()
    keys, container_id = ContainerKeys(), uuid.uuid4()

    def seal():
        return SEAL(container_id=container_id, container_keys=keys, sender_keys=sender,
                    recip_keys=recipient)

    sealed = SEAL(seal().b64)
    blob = bytes(keys)
    signing, derivation = sender["signingKeys"][0], recipient["derivationKeys"][0]
    message = sealed.struct

    def seal_primitives():
        ephemeral = p384.generate_private_key()
        ephemeral_public = ephemeral.public_key()
        cipher_key = crypto.KDF2(ecdhe.exchange(ephemeral, derivation.public))
        ciphertext = aes.encrypt(data=blob, cipher_key=cipher_key, iv=aes.create_iv())
        ecdsa.sign(signing.private, ciphertext)
        crypto.to_der_public(ephemeral_public)
        crypto.to_der_public(signing.public)

    def unseal_primitives():
        ecdsa.verify(signing.public, message.encrypted_key_blob, message.signature)
        ephemeral_public = p384.load_der_public_key(message.derivation_public_key)
        cipher_key = crypto.KDF2(ecdhe.exchange(derivation.private, ephemeral_public))
        aes.decrypt(data=message.encrypted_key_blob, cipher_key=cipher_key, iv=message.iv)

    names = ("sign", "verify", "ecdh", "seal", "seal_primitives", "unseal", "unseal_primitives",
             "carried")
    samples = {name: [] for name in names}
    workloads = [
        ("seal", seal),
        ("seal_primitives", seal_primitives),
        ("unseal", lambda: sealed.get_container_keys(recipient, sender)),
        ("unseal_primitives", unseal_primitives),
        ("carried", lambda: sealed.get_container_keys(recipient)),
    ]
    for _ in range(args.rounds):
        sign, verify, ecdh = openssl_speed(args.seconds)
        samples["sign"].append(sign)
        samples["verify"].append(verify)
        samples["ecdh"].append(ecdh)
        # Short slices in turn, so that a change of load touches every workload alike.
        for _ in range(PASSES):
            for name, call in workloads:
                samples[name].append(rate(call, args.seconds / PASSES))

    median = {name: statistics.median(values) for name, values in samples.items()}
    ms = {name: 1000.0 / value for name, value in median.items()}
    seal_reference = 2 * ms["ecdh"] + ms["sign"]
    unseal_reference = ms["verify"] + ms["ecdh"]
    reference = {"seal": seal_reference, "seal_primitives": seal_reference,
                 "unseal": unseal_reference, "unseal_primitives": unseal_reference,
                 "carried": unseal_reference}
    print("rounds: %d of %d s per workload (medians)" % (args.rounds, args.seconds))
    print("%-44s %9s %9s" % ("OpenSSL speed, P-384", "op/s", "ms/op"))
    for label, name in (("ECDSA sign", "sign"), ("ECDSA verify", "verify"), ("ECDH", "ecdh")):
        print("%-44s %9.1f %9.3f" % (label, median[name], ms[name]))
    print("%-44s %9s %9s %9s  %s" % ("vimzo", "op/s", "ms/op", "OpenSSL", "ratio"))
    verdict = True
    rows = [("SEAL built (keygen + ECDH + sign)", "seal"),
            ("  the primitive calls alone", "seal_primitives"),
            ("get_container_keys, ring (verify + ECDH)", "unseal"),
            ("  the primitive calls alone", "unseal_primitives"),
            ("get_container_keys, carried key", "carried")]
    for label, name in rows:
        ratio = ms[name] / reference[name]
        ok = ratio <= TARGET
        verdict = verdict and (ok or name not in ("seal", "unseal"))
        print("%-44s %9.1f %9.3f %9.3f  %.2fx (target <= %.1fx: %s)"
              % (label, median[name], ms[name], reference[name], ratio, TARGET,
                 "met" if ok else "MISSED"))
    return 0 if verdict else 1


if __name__ == "__main__":
    sys.exit(main())
