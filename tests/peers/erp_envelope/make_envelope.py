#!/usr/bin/env python3
"""Makes an ERP password envelope the way the cloud does, with python3-cryptography, for tests of the
service's opener (an independent implementation of the same construction).

  make_envelope.py --token T --scope S (--password TEXT | --password-hex HEX | --raw-plaintext-hex HEX)
                   [--salt-hex HEX] [--iv-hex HEX]

--raw-plaintext-hex encrypts the given bytes without adding padding (they must fill whole blocks), so a test
can make a plaintext whose padding is wrong. Prints the envelope as one JSON object.
"""

import argparse
import base64
import json
import os
import sys

from cryptography.hazmat.primitives import hashes, hmac, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

KDF_CONTEXT = b"brenvia-erp-envelope-1"
ENCRYPTION_LABEL = b"encryption"
MAC_LABEL = b"authentication"
SEPARATOR = b"\x00"
VERSION = "v1"
ALGORITHM = "A256CBC-HS256"


def hmac_sha256(key, data):
    h = hmac.HMAC(key, hashes.SHA256())
    h.update(data)
    return h.finalize()


def derive(token, scope, salt, label):
    return hmac_sha256(token, KDF_CONTEXT + label + SEPARATOR + scope + SEPARATOR + salt)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--token", required=True)
    parser.add_argument("--scope", required=True)
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--password")
    group.add_argument("--password-hex")
    group.add_argument("--raw-plaintext-hex")
    parser.add_argument("--salt-hex")
    parser.add_argument("--iv-hex")
    args = parser.parse_args()

    token = args.token.encode("utf-8")
    scope = args.scope.encode("utf-8")
    salt = bytes.fromhex(args.salt_hex) if args.salt_hex else os.urandom(16)
    iv = bytes.fromhex(args.iv_hex) if args.iv_hex else os.urandom(16)

    if args.raw_plaintext_hex is not None:
        padded = bytes.fromhex(args.raw_plaintext_hex)
    else:
        plaintext = args.password.encode("utf-8") if args.password is not None else bytes.fromhex(args.password_hex)
        padder = padding.PKCS7(128).padder()
        padded = padder.update(plaintext) + padder.finalize()

    encryptor = Cipher(algorithms.AES(derive(token, scope, salt, ENCRYPTION_LABEL)), modes.CBC(iv)).encryptor()
    ciphertext = encryptor.update(padded) + encryptor.finalize()
    mac_input = VERSION.encode("ascii") + SEPARATOR + scope + SEPARATOR + salt + iv + ciphertext
    mac = hmac_sha256(derive(token, scope, salt, MAC_LABEL), mac_input)

    b64 = lambda data: base64.b64encode(data).decode("ascii")
    json.dump({"version": VERSION, "algorithm": ALGORITHM, "salt": b64(salt), "iv": b64(iv),
               "ciphertext": b64(ciphertext), "mac": b64(mac)}, sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
