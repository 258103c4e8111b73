"""Packages for the journeys: ZIP files with a compiled AndroidManifest.xml (Android's binary XML),
so that the virtual box's package manager knows each one's name and version, as a device does."""

import os
import struct
import zipfile

_NONE = 0xFFFFFFFF


def _chunk(kind, header_size, body):
    return struct.pack("<HHI", kind, header_size, 8 + len(body)) + body


def _pool_string(text):
    """One UTF-16 string of the pool: its length in units, the units, a zero unit."""
    units = text.encode("utf-16-le")
    return struct.pack("<H", len(units) // 2) + units + b"\0\0"


def binary_manifest(package, version_code):
    """<manifest package="PACKAGE" android:versionCode="VERSION_CODE">, compiled."""
    # Attribute names with resource ids come first in the pool, as the resource map covers them.
    strings = ["versionCode", "android", "http://schemas.android.com/apk/res/android", "package", "manifest", package]
    version_code_name, android, uri, package_name, manifest, value = range(len(strings))
    offsets = b""
    data = b""
    for text in strings:
        offsets += struct.pack("<I", len(data))
        data += _pool_string(text)
    data += b"\0" * (-len(data) % 4)
    pool = struct.pack("<IIIII", len(strings), 0, 0, 28 + len(offsets), 0)
    body = _chunk(0x0001, 28, pool + offsets + data)
    body += _chunk(0x0180, 8, struct.pack("<I", 0x0101021B))  # android:versionCode
    namespace = struct.pack("<IIII", 1, _NONE, android, uri)
    body += _chunk(0x0100, 16, namespace)
    attributes = struct.pack("<IIIHBBI", uri, version_code_name, _NONE, 8, 0, 0x10, version_code)  # an int
    attributes += struct.pack("<IIIHBBI", _NONE, package_name, value, 8, 0, 0x03, value)  # a string
    element = struct.pack("<IIIIHHHHHH", 2, _NONE, _NONE, manifest, 20, 20, 2, 0, 0, 0)
    body += _chunk(0x0102, 16, element + attributes)
    body += _chunk(0x0103, 16, struct.pack("<IIII", 3, _NONE, _NONE, manifest))
    body += _chunk(0x0101, 16, namespace)
    return _chunk(0x0003, 8, body)


def make_apk(path, size, package="com.example.journey", version_code=1):
    """A package that the virtual box's package manager installs, padded to about `size` bytes with
    data that does not compress."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_STORED) as apk:
        apk.writestr("AndroidManifest.xml", binary_manifest(package, version_code))
        apk.writestr("classes.dex", os.urandom(size))
    return path
