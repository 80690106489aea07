"""Key-file encryption and decryption against one PBKDF2 derivation.

Every figure comes from the same run, rounds interleaved so that drift of the
machine touches all of them alike. A key file's decrypt derives one
PBKDF2-HMAC-SHA384 key (100000 iterations) and its encrypt two (key ring and
rescue section); everything else should be noise next to that.

    PYTHONPATH=build/python python3.8 bench/lockbox_bench.py [rounds]
"""
import hashlib
import os
import statistics
import sys
import time

from vimzo.crypto import pbkdf2
from vimzo.crypto.keys import AuthKey, DerivationKey
from vimzo.crypto.lockbox import Lockbox

PASSWORD = "correct horse battery staple"
PASSPHRASE = "a passphrase that is long enough"
ITERATIONS = 100000

# Targets, as multiples of one derivation.
DECRYPT_TARGET = 1.1
ENCRYPT_TARGET = 2.2


def timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1000.0


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    signing, derivation = AuthKey(), DerivationKey()
    user_id = "6f1c3a0e-0b7d-4c55-9a57-2d1f1c3e4b5a"
    stored = Lockbox(signing_key=signing, derivation_key=derivation,
                     user_id=user_id).encrypt(PASSWORD, PASSPHRASE).data
    secret = PASSWORD.encode("utf-8")
    samples = {name: [] for name in ("openssl", "pbkdf2", "encrypt", "decrypt", "rescue")}

    for _ in range(rounds):
        salt = os.urandom(8)
        samples["openssl"].append(timed(
            lambda: hashlib.pbkdf2_hmac("sha384", secret, salt, ITERATIONS, 32)))
        engine = pbkdf2.engines[1](salt=salt)
        samples["pbkdf2"].append(timed(lambda: engine.derive(secret)))
        plain = Lockbox(signing_key=signing, derivation_key=derivation, user_id=user_id)
        samples["encrypt"].append(timed(lambda: plain.encrypt(PASSWORD, PASSPHRASE)))
        encrypted = Lockbox(enc_data=stored)
        samples["decrypt"].append(timed(lambda: encrypted.decrypt(PASSWORD)))
        rescue = Lockbox(enc_data=stored).rescue
        samples["rescue"].append(timed(lambda: rescue.get_password(PASSPHRASE)))

    median = {name: statistics.median(values) for name, values in samples.items()}
    one = median["pbkdf2"]
    print("rounds: %d (medians, ms)" % rounds)
    print("%-38s %9.2f" % ("OpenSSL PBKDF2 (hashlib), 1 derivation", median["openssl"]))
    print("%-38s %9.2f  %.2fx OpenSSL" % ("vimzo.crypto.pbkdf2, 1 derivation", one,
                                          one / median["openssl"]))
    rows = [("Lockbox.decrypt", "decrypt", DECRYPT_TARGET),
            ("Lockbox.encrypt", "encrypt", ENCRYPT_TARGET),
            ("LockboxRescue.get_password", "rescue", DECRYPT_TARGET)]
    verdict = True
    for label, name, target in rows:
        ratio = median[name] / one
        ok = ratio <= target
        verdict = verdict and ok
        print("%-38s %9.2f  %.2fx derivation (target <= %.1fx: %s)"
              % (label, median[name], ratio, target, "met" if ok else "MISSED"))
    return 0 if verdict else 1


if __name__ == "__main__":
    sys.exit(main())
