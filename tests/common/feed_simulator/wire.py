"""Byte layouts the feed simulator speaks, written independently of the
library's own encoders: server-message headers and frames, the IterMap
message encoding, the field dictionary text, the string-aware JSON reply
framing and the AES-256-CBC message cipher.
"""
import os
import struct

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# ---- server message header: version nibble, type nibble, big-endian stamp ----

CONTROL_TYPES = {
    "LOGIN_RESPONSE": 0, "LOGOUT_RESPONSE": 1, "SUBSCRIBE_PERMISSION_RESPONSE": 2,
    "REQUEST_RESPONSE": 3, "FORCE_DISCONNECT": 4, "SUBSCRIBE_RESPONSE": 5,
    "UNSUBSCRIBE_RESPONSE": 6, "RECOVERY_PERMISSION_RESPONSE": 7, "RECOVERY_RESPONSE": 8,
    "CONFIGURATION_RESPONSE": 9, "HEARTBEAT": 15,
}
STREAMING_UPDATE, SNAPSHOT_UPDATE, SNAPSHOT_COMPLETE, SNAPSHOT_ERROR = 0, 1, 2, 3
RECOVERY_UPDATE, RECOVERY_COMPLETE = 0, 1


def header(msg_type, stamp_ns, version=1):
    return bytes([((version & 0x0F) << 4) | (msg_type & 0x0F)]) + struct.pack(">q", stamp_ns)


def le16(value):
    return struct.pack("<H", value)


def le32(value):
    return struct.pack("<I", value)


# ---- field dictionary and IterMap --------------------------------------------

# Type ids of the dictionary's type names.
TYPE_IDS = {"INT": 2, "DOUBLE": 5, "STRING": 6, "INT64": 19}

# name, id, type: the small dictionary the simulator serves as field_map.txt.
DICTIONARY = [
    ("QRV_SEQ_NUM", 1, "INT64"),
    ("QRV_PRODUCT_CODE", 4, "INT"),
    ("ISO_CODE", 17, "STRING"),
    ("BID_VOL", 133, "INT"),
    ("ASK_VOL", 134, "INT"),
    ("VENDOR_SYMBOL", 1010, "STRING"),
    ("MSG_GENESIS", 1409, "INT64"),
    ("LAST", 1566, "DOUBLE"),
    ("SECURITY_TYPE", 13129, "STRING"),
]
FIELD = {name: fid for name, fid, _ in DICTIONARY}
_FIELD_TYPE = {fid: TYPE_IDS[t] for _, fid, t in DICTIONARY}


def field_map_text():
    return "".join("%s %d %s\n" % entry for entry in DICTIONARY)


def itermap(fields):
    """IterMap bytes: protocol byte 1, then per field its little-endian id and
    value; strings carry a 16-bit stored size (length + 1) and a NUL."""
    out = bytearray(b"\x01")
    for fid, value in fields:
        ftype = _FIELD_TYPE[fid]
        out += struct.pack("<H", fid)
        if ftype == 2:
            out += struct.pack("<i", value)
        elif ftype == 19:
            out += struct.pack("<q", value)
        elif ftype == 5:
            out += struct.pack("<d", value)
        elif ftype == 6:
            text = value.encode()
            out += struct.pack("<H", len(text) + 1) + text + b"\x00"
        else:
            raise ValueError("no encoding for field %d" % fid)
    return bytes(out)


def split_topic(topic):
    """product code, security type, ISO code and vendor symbol of a
    "code|type|iso|symbol|" topic."""
    parts = topic.split("|")
    return int(parts[0]), parts[1], parts[2], parts[3]


# ---- JSON object framing on the authentication connection -----------------------

class ObjectFramer:
    """Finds where one JSON object ends in a byte stream; braces inside
    strings do not count."""

    def __init__(self):
        self.depth = 0
        self.started = False
        self.in_string = False
        self.escape = False

    def feed(self, data):
        """Returns the offset just past the object's end within `data`, or -1.
        Raises ValueError when the stream does not start with an object."""
        for i, c in enumerate(data):
            ch = chr(c)
            if not self.started:
                if ch in " \t\r\n":
                    continue
                if ch != "{":
                    raise ValueError("not an object")
                self.started = True
                self.depth = 1
                continue
            if self.in_string:
                if self.escape:
                    self.escape = False
                elif ch == "\\":
                    self.escape = True
                elif ch == '"':
                    self.in_string = False
                continue
            if ch == '"':
                self.in_string = True
            elif ch in "{[":
                self.depth += 1
            elif ch in "}]":
                self.depth -= 1
                if self.depth == 0:
                    if ch == "]":
                        raise ValueError("object closed by a bracket")
                    return i + 1
        return -1


# ---- message cipher ------------------------------------------------------------

def encrypt(key, plaintext):
    """(iv, ciphertext) of AES-256-CBC with PKCS#7 padding and a fresh IV."""
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    data = padder.update(plaintext) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv, enc.update(data) + enc.finalize()


def decrypt(key, iv, ciphertext):
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    data = dec.update(ciphertext) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return unpadder.update(data) + unpadder.finalize()
