#!/usr/bin/python3
"""Test certificate authorities, made at test time.

Used as a module by the test controller and as a command by the C++ tests:

    test_pki.py OUTDIR SPEC.json

SPEC.json is a list of entities, made in order; each may name an earlier one as
its issuer:

    {"name": "ca", "ca": true}
    {"name": "inter", "issuer": "ca", "ca": true}
    {"name": "leaf", "issuer": "inter", "sans": ["127.0.0.1", "localhost"],
     "eku": "server", "validity": "now" | "expired" | "future", "key": "ec" | "rsa"}

For each entity NAME the command writes NAME.pem (certificate), NAME.key.pem
(PKCS#8 key) and NAME.pin (SPKI pin: unpadded base64url SHA-256 of the DER
SubjectPublicKeyInfo).
"""

import base64
import datetime
import hashlib
import ipaddress
import json
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


class Entity:
    def __init__(self, name, cert, key):
        self.name = name
        self.cert = cert
        self.key = key

    def cert_pem(self):
        return self.cert.public_bytes(serialization.Encoding.PEM).decode()

    def key_pem(self):
        return self.key.private_bytes(
            serialization.Encoding.PEM,
            serialization.PrivateFormat.PKCS8,
            serialization.NoEncryption(),
        ).decode()

    def pin(self):
        return spki_pin(self.cert)


def spki_pin(cert):
    spki = cert.public_key().public_bytes(
        serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
    )
    return base64.urlsafe_b64encode(hashlib.sha256(spki).digest()).decode().rstrip("=")


def new_key(kind="ec"):
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=2048)
    return ec.generate_private_key(ec.SECP256R1())


def _validity(kind, lifetime_s=None):
    now = datetime.datetime.now(datetime.timezone.utc)
    if lifetime_s is not None:
        # Whole seconds, so the expiry text a controller reports is exact.
        now = now.replace(microsecond=0)
        return now - datetime.timedelta(hours=1), now + datetime.timedelta(seconds=lifetime_s)
    if kind == "expired":
        return now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)
    if kind == "future":
        return now + datetime.timedelta(days=1), now + datetime.timedelta(days=30)
    return now - datetime.timedelta(hours=1), now + datetime.timedelta(days=30)


def _san(name):
    # A name with a scheme ("gpuz://worker/{id}?v=1") is a URI name.
    if "://" in name:
        return x509.UniformResourceIdentifier(name)
    try:
        return x509.IPAddress(ipaddress.ip_address(name))
    except ValueError:
        return x509.DNSName(name)


_EKU = {
    "server": [ExtendedKeyUsageOID.SERVER_AUTH],
    "client": [ExtendedKeyUsageOID.CLIENT_AUTH],
    "both": [ExtendedKeyUsageOID.SERVER_AUTH, ExtendedKeyUsageOID.CLIENT_AUTH],
}


def make_cert(name, issuer=None, ca=False, sans=(), eku=None, validity="now", key_kind="ec",
              public_key=None, common_name=None, lifetime_s=None):
    """A certificate for `name` signed by `issuer` (an Entity), self-signed without one.

    With `public_key` (a CSR's key) the certificate is issued for that key and the
    returned Entity carries no private key.
    """
    key = None
    if public_key is None:
        key = new_key(key_kind)
        public_key = key.public_key()
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name or name)])
    signer_key = issuer.key if issuer else key
    issuer_name = issuer.cert.subject if issuer else subject
    not_before, not_after = _validity(validity, lifetime_s)
    builder = (
        x509.CertificateBuilder()
        .subject_name(subject)
        .issuer_name(issuer_name)
        .public_key(public_key)
        .serial_number(x509.random_serial_number())
        .not_valid_before(not_before)
        .not_valid_after(not_after)
        .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
    )
    if issuer:
        builder = builder.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.key.public_key()), critical=False)
    if ca:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                          crl_sign=True, encipher_only=False, decipher_only=False),
            critical=True)
    else:
        builder = builder.add_extension(
            x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=True,
                          data_encipherment=False, key_agreement=False, key_cert_sign=False,
                          crl_sign=False, encipher_only=False, decipher_only=False),
            critical=True)
    if sans:
        builder = builder.add_extension(x509.SubjectAlternativeName([_san(s) for s in sans]), critical=False)
    if eku:
        builder = builder.add_extension(x509.ExtendedKeyUsage(_EKU[eku]), critical=False)
    cert = builder.sign(signer_key, hashes.SHA256())
    return Entity(name, cert, key)


def issue_from_csr(issuer, csr, common_name, validity="now", lifetime_s=None, sans=(), eku="client"):
    """A certificate (a client one by default) for the key of a certificate request;
    with `lifetime_s` it expires that many seconds from now."""
    return make_cert(common_name, issuer=issuer, eku=eku, validity=validity, sans=sans,
                     public_key=csr.public_key(), common_name=common_name, lifetime_s=lifetime_s)


def load_entity(cert_path, key_path, name="loaded"):
    with open(cert_path, "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    with open(key_path, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    return Entity(name, cert, key)


def write_entity(outdir, entity):
    def put(fname, text, mode=0o644):
        path = os.path.join(outdir, fname)
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.chmod(tmp, mode)
        os.replace(tmp, path)

    put(entity.name + ".pem", entity.cert_pem())
    if entity.key is not None:
        put(entity.name + ".key.pem", entity.key_pem(), 0o600)
    put(entity.name + ".pin", entity.pin())


def build(entries, outdir):
    made = {}
    for item in entries:
        issuer = made[item["issuer"]] if item.get("issuer") else None
        entity = make_cert(
            item["name"], issuer=issuer, ca=bool(item.get("ca")), sans=item.get("sans", ()),
            eku=item.get("eku"), validity=item.get("validity", "now"), key_kind=item.get("key", "ec"))
        made[item["name"]] = entity
        write_entity(outdir, entity)
    return made


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: test_pki.py OUTDIR SPEC.json\n")
        return 2
    with open(argv[2]) as f:
        entries = json.load(f)
    os.makedirs(argv[1], exist_ok=True)
    build(entries, argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
