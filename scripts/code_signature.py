"""Reads who made an Authenticode signature: the certificates a DER PKCS#7
SignedData carries, which of them is the signer's, and the chain of issuers
above it, from the signature's bytes.

The signer is the certificate whose issuer and serial number the first
SignerInfo names, not whichever certificate comes first: a signature may
carry its certificates in any order, and more than the signer's chain.
What a signature carries beside its signer is told too: how many
SignerInfos it has, and the unauthenticated attributes of its first one,
where a nested signature (another whole signature, which Windows does not
judge as the primary one) or a timestamp lies.
"""

import datetime
import functools
import hashlib
import subprocess

SEQUENCE = 0x30
SET = 0x31
INTEGER = 0x02
CONTEXT_0 = 0xA0  # [0], constructed
CONTEXT_1 = 0xA1  # [1], constructed
OBJECT_IDENTIFIER = 0x06

# Unauthenticated attributes of a SignerInfo.
NESTED_SIGNATURE_OID = "1.3.6.1.4.1.311.2.4.1"
TIMESTAMP_OIDS = {
    "1.2.840.113549.1.9.6": "an Authenticode timestamp (countersignature)",
    "1.3.6.1.4.1.311.3.3.1": "an RFC 3161 timestamp",
}
CODE_SIGNING_OID = "1.3.6.1.5.5.7.3.3"


class SignatureError(Exception):
    """The bytes are not a signature this reader understands."""


def read_element(data, offset):
    """The DER element at |offset| of |data|: (tag, start of its value, end
    of its value)."""
    if offset + 2 > len(data):
        raise SignatureError("a DER element runs past the end")
    tag, length = data[offset], data[offset + 1]
    start = offset + 2
    if length & 0x80:
        count = length & 0x7F
        if count == 0 or count > 4 or start + count > len(data):
            raise SignatureError("a DER length this reader does not take")
        length = int.from_bytes(data[start:start + count], "big")
        start += count
    end = start + length
    if end > len(data):
        raise SignatureError("a DER element runs past the end")
    return tag, start, end


def children(data, start, end):
    """The elements inside the constructed value |data[start:end]|, as
    (tag, element start, value start, value end)."""
    offset = start
    while offset < end:
        tag, value_start, value_end = read_element(data, offset)
        yield tag, offset, value_start, value_end
        offset = value_end


def oid_text(value):
    """The dotted form of the DER OBJECT IDENTIFIER value |value|."""
    if not value:
        raise SignatureError("an empty object identifier")
    parts = [min(value[0] // 40, 2), value[0] - 40 * min(value[0] // 40, 2)]
    number = 0
    for byte in value[1:]:
        number = (number << 7) | (byte & 0x7F)
        if not byte & 0x80:
            parts.append(number)
            number = 0
    return ".".join(str(part) for part in parts)


def expect(element, tag, what):
    if element is None or element[0] != tag:
        raise SignatureError("%s is not where a SignedData has it" % what)
    return element


class Certificate:
    """One X.509 certificate, as DER."""

    def __init__(self, der):
        self.der = der
        _, start, end = read_element(der, 0)
        tbs = expect(next(children(der, start, end), None), SEQUENCE,
                     "the certificate's body")
        fields = list(children(der, tbs[2], tbs[3]))
        if fields and fields[0][0] == CONTEXT_0:  # the version
            fields = fields[1:]
        if len(fields) < 5:
            raise SignatureError("a certificate with too few fields")
        serial, _, issuer, _, subject = fields[:5]
        self.serial = der[serial[2]:serial[3]]
        self.issuer = der[issuer[1]:issuer[3]]
        self.subject = der[subject[1]:subject[3]]

    @property
    def sha256(self):
        return hashlib.sha256(self.der).hexdigest()

    @functools.cached_property
    def names(self):
        """(subject, issuer) as OpenSSL prints them, RFC 2253."""
        result = subprocess.run(
            ["openssl", "x509", "-inform", "DER", "-noout", "-nameopt",
             "RFC2253", "-subject", "-issuer"], input=self.der,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
        lines = dict(line.split("=", 1) for line in
                     result.stdout.decode().splitlines() if "=" in line)
        return lines.get("subject", "?").strip(), lines.get("issuer",
                                                            "?").strip()


def validity(certificate):
    """(not before, not after) of |certificate|, as UTC datetimes."""
    result = subprocess.run(
        ["openssl", "x509", "-inform", "DER", "-noout", "-startdate",
         "-enddate"], input=certificate.der, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE, check=True)
    dates = dict(line.split("=", 1) for line in
                 result.stdout.decode().splitlines() if "=" in line)

    def parse(text):
        return datetime.datetime.strptime(
            text.strip(), "%b %d %H:%M:%S %Y GMT").replace(
                tzinfo=datetime.timezone.utc)

    return parse(dates["notBefore"]), parse(dates["notAfter"])


def signing_policy_error(certificate, now):
    """Why no verifier accepts code signed with |certificate| at |now|, or
    None when it may sign: it must be valid then, and for code signing."""
    not_before, not_after = validity(certificate)
    if now > not_after:
        return "it expired on %s" % not_after.strftime("%Y-%m-%d %H:%M UTC")
    if now < not_before:
        return "it is not valid before %s" % not_before.strftime(
            "%Y-%m-%d %H:%M UTC")
    usages = extended_key_usages(certificate)
    if usages is None or "Code Signing" not in usages:
        return "it is not for code signing (extended key usage: %s)" % (
            ", ".join(usages) if usages else "none")
    return None


class Signature:
    """A DER PKCS#7 SignedData: its certificates and its signer."""

    def __init__(self, der):
        tag, start, end = read_element(der, 0)
        content_info = list(children(der, start, end))
        if tag != SEQUENCE or len(content_info) < 2:
            raise SignatureError("not a PKCS#7 ContentInfo")
        explicit = expect(content_info[1], CONTEXT_0, "the signed data")
        signed_data = expect(next(children(der, explicit[2], explicit[3]),
                                  None), SEQUENCE, "the signed data")
        self.certificates = []
        signer_infos = None
        for tag, element, start, end in children(der, signed_data[2],
                                                 signed_data[3]):
            if tag == CONTEXT_0:
                self.certificates = [
                    Certificate(der[inner:inner_end]) for _, inner, _,
                    inner_end in children(der, start, end)]
            elif tag == SET:
                signer_infos = (start, end)  # the last SET: signerInfos
        if signer_infos is None:
            raise SignatureError("no SignerInfo")
        infos = list(children(der, *signer_infos))
        self.signer_info_count = len(infos)
        first = expect(infos[0] if infos else None, SEQUENCE,
                       "the SignerInfo")
        fields = list(children(der, first[2], first[3]))
        # The unauthenticated attributes, [1] after the encrypted digest.
        self.unauthenticated_oids = []
        if fields and fields[-1][0] == CONTEXT_1:
            for _, _, start, end in children(der, fields[-1][2],
                                             fields[-1][3]):
                kind = next(children(der, start, end), None)
                expect(kind, OBJECT_IDENTIFIER, "an attribute's type")
                self.unauthenticated_oids.append(
                    oid_text(der[kind[2]:kind[3]]))
        issuer_and_serial = expect(fields[1] if len(fields) > 1 else None,
                                   SEQUENCE, "the signer's issuer and serial")
        name, serial = list(children(der, issuer_and_serial[2],
                                     issuer_and_serial[3]))[:2]
        self.signer_issuer = der[name[1]:name[3]]
        self.signer_serial = der[serial[2]:serial[3]]

    def signer(self):
        """The signer's certificate, or None when the signature does not
        carry it."""
        for certificate in self.certificates:
            if (certificate.issuer == self.signer_issuer and
                    certificate.serial == self.signer_serial):
                return certificate
        return None

    def chain(self):
        """The signer's certificate, then each issuer's that the signature
        carries, up to a self-signed one or the first it does not carry."""
        chain = []
        certificate = self.signer()
        while certificate is not None and certificate not in chain:
            chain.append(certificate)
            if certificate.issuer == certificate.subject:
                break
            certificate = next((other for other in self.certificates
                                if other.subject == certificate.issuer), None)
        return chain


def extended_key_usages(certificate):
    """The extended key usages of |certificate| as OpenSSL names them (for
    example "Code Signing"), or None when it has no such extension."""
    result = subprocess.run(
        ["openssl", "x509", "-inform", "DER", "-noout", "-ext",
         "extendedKeyUsage"], input=certificate.der, stdout=subprocess.PIPE,
        stderr=subprocess.PIPE)
    lines = [line.strip() for line in result.stdout.decode().splitlines()]
    if result.returncode != 0 or not any("Extended Key Usage" in line
                                         for line in lines):
        return None
    return [usage.strip() for line in lines[1:] for usage in line.split(",")
            if usage.strip()]


def normalized_fingerprint(text):
    """A SHA-256 fingerprint as lower-case hex without separators, or None
    when |text| is not one."""
    hex_digits = text.replace(":", "").replace(" ", "").lower()
    if len(hex_digits) == 64 and all(c in "0123456789abcdef"
                                     for c in hex_digits):
        return hex_digits
    return None


def certificate_file_fingerprint(path):
    """The SHA-256 fingerprint of the certificate in |path| (PEM or DER)."""
    data = open(path, "rb").read()
    if b"-----BEGIN CERTIFICATE-----" in data:
        result = subprocess.run(["openssl", "x509", "-outform", "DER"],
                                input=data, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        if result.returncode != 0:
            raise SignatureError("%s holds no certificate OpenSSL reads" %
                                 path)
        data = result.stdout
    return Certificate(data).sha256
