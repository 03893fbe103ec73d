#!/usr/bin/python3
"""Writes tests/unit/data/carp_vectors.txt: scores of the CARP v1.0 member-selection hash (the
Internet-Draft's "Hash Function" and "Combining Hash Values" sections, without load factors),
computed here from the draft's own formulation, so that the C++ code is checked against an
independent reading of it.

The draft's reference code works on 32-bit DWORDs and plain C chars (signed on the platforms it
was written for): a byte above 0x7F adds a negative value. Every line of the output is

    <url in hex> <member in hex> <modulus> <score>

with "-" for an empty text, and the score taken modulo the modulus when it is not 0.

Run it from the source tree: /usr/bin/python3 scripts/carp-vectors.py
"""
from pathlib import Path

MASK = 0xFFFFFFFF


def rotl(value, bits):
    return ((value << bits) | (value >> (32 - bits))) & MASK


def signed_char(byte):
    return byte - 256 if byte > 127 else byte


def url_hash(url: bytes) -> int:
    # for each char: URL_Hash += _rotl(URL_Hash, 19) + char
    h = 0
    for byte in url:
        h = (h + rotl(h, 19) + signed_char(byte)) & MASK
    return h


def member_hash(member: bytes) -> int:
    # for each char: ProxyHash += _rotl(ProxyHash, 19) + char; then spread the bits
    h = 0
    for byte in member:
        h = (h + rotl(h, 19) + signed_char(byte)) & MASK
    h = (h + h * 0x62531965) & MASK
    return rotl(h, 21)


def combined(url: bytes, member: bytes) -> int:
    h = url_hash(url) ^ member_hash(member)
    h = (h + h * 0x62531965) & MASK
    return rotl(h, 21)


CASES = [
    (b"http://www.example.com:80/", b"proxy1.example.com", 0),
    (b"http://www.example.com:80/", b"proxy2.example.com", 0),
    (b"http://www.example.com:80/", b"proxy3.example.com", 0),
    (b"http://www.example.com:80/index.html?q=1&r=2", b"cache-a", 0),
    (b"ftp://files.example.org:21/pub/README", b"10.1.2.3", 0),
    (b"http://example.org:80/caf\xc3\xa9", b"parent.example", 0),   # UTF-8 bytes above 0x7F
    (b"http://example.org:80/\xff\xfe\x80\x7f", b"m\xe9mber", 0),  # both texts with high bytes
    (b"http://example.org:80/", b"", 0),                           # empty member: 0 before combining
    (b"", b"", 0),
    (b"", b"proxy1.example.com", 0),
    (b"http://www.example.com:80/", b"proxy1.example.com", 7),
    (b"http://www.example.com:80/", b"proxy1.example.com", 1000),
    (b"http://example.org:80/caf\xc3\xa9", b"parent.example", 65536),
    (b"http://example.org:80/", b"", 3),
    (b"http://www.example.com:80/" + b"a" * 4000, b"proxy1.example.com", 0),
]


def main():
    out = Path(__file__).resolve().parents[1] / "tests" / "unit" / "data" / "carp_vectors.txt"
    lines = []
    for url, member, modulus in CASES:
        score = combined(url, member)
        if modulus:
            score %= modulus
        lines.append(f"{url.hex() or '-'} {member.hex() or '-'} {modulus} {score}")
    out.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
