#!/usr/bin/python3
"""Writes a zip archive with exactly the entries a test asks for, names and links included, with
Python's own zip writer (independent of the extractor under test).

Usage: make_zip.py OUT.zip ENTRIES_JSON

ENTRIES_JSON is a list of objects: {"name": "a/b", "kind": "file" | "dir" | "symlink",
"data": "text of a file", "target": "link target", "mode": 493}. Entries are written in order;
"mode" is the permission bits (default 0644 for files, 0755 for folders, 0777 for links). Files are
deflated unless they say "method": "stored"; folders and links are stored.

For archives that weigh little and unpack to much, a file entry may also carry:
  "zeros": N           its content is N zero bytes (instead of "data")
  "copies": N          the entry is written N times, named NAME-0 ... NAME-(N-1)
  "declared_size": N   the uncompressed size its headers declare (below 4 GiB), whatever the data
                       really is (the CRC is left as it was)
For archives that lie about an entry, in its local and its central header alike:
  "declared_crc": N    the CRC-32 its headers declare
  "declared_method": N the compression method number its headers declare

ENTRIES_JSON may instead be an object {"entries": [...], "zip64": true, "data_descriptors": true},
for the same entries written with zip64 records (a zip64 extra field in every local header and
wherever a central header has a size or an offset above zero, and the zip64 end records), or with
each entry's CRC-32 and sizes in a data descriptor after its data (as written to a pipe). Python's
reader reads every archive back before it is written.
"""

import io
import json
import stat
import struct
import sys
import zipfile


# Where each field lies in a local header and in a central header.
FIELDS = {"method": ("<H", 8, 10), "crc": ("<I", 14, 16), "size": ("<I", 22, 24)}


def declare(data, info, field, value):
    """Rewrites `field` of the entry `info` in its local and central headers."""
    form, local, central_at = FIELDS[field]
    name = info.filename
    struct.pack_into(form, data, info.header_offset + local, value)
    central = data.find(b"PK\x01\x02")
    while central != -1:
        name_length = struct.unpack_from("<H", data, central + 28)[0]
        if data[central + 46:central + 46 + name_length] == name.encode():
            struct.pack_into(form, data, central + central_at, value)
        central = data.find(b"PK\x01\x02", central + 46 + name_length)


class Pipe(io.RawIOBase):
    """A stream that cannot seek, so that the writer puts a data descriptor after every entry."""

    def __init__(self, sink):
        super().__init__()
        self.sink = sink

    def writable(self):
        return True

    def write(self, b):
        return self.sink.write(b)


def main():
    out, request = sys.argv[1], json.loads(sys.argv[2])
    options = request if isinstance(request, dict) else {"entries": request}
    entries = options["entries"]
    zip64 = options.get("zip64", False)
    if zip64:
        # Every size or offset above zero counts as beyond the 32-bit fields, and every count as
        # beyond the 16-bit ones: the writer's own zip64 records, written for a small archive.
        zipfile.ZIP64_LIMIT = 0
        zipfile.ZIP_FILECOUNT_LIMIT = 0
    declared = []
    # Built in memory and written once: an archive of many entries is written quickly.
    buffer = io.BytesIO()
    sink = Pipe(buffer) if options.get("data_descriptors", False) else buffer

    def write(archive, info, data):
        with archive.open(info, "w", force_zip64=zip64) as f:
            f.write(data)

    with zipfile.ZipFile(sink, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry in entries:
            kind = entry.get("kind", "file")
            copies = entry.get("copies")
            names = [entry["name"]] if copies is None else \
                ["%s-%d" % (entry["name"], i) for i in range(copies)]
            if "zeros" in entry:
                data = bytes(entry["zeros"])
            else:
                data = entry.get("data", "").encode()
            for name in names:
                info = zipfile.ZipInfo(name, date_time=(2026, 1, 2, 3, 4, 6))
                info.create_system = 3  # Unix: the external attributes carry the mode
                if kind == "dir":
                    info.external_attr = (stat.S_IFDIR | entry.get("mode", 0o755)) << 16 | 0x10
                    write(archive, info, b"")
                elif kind == "symlink":
                    info.external_attr = (stat.S_IFLNK | entry.get("mode", 0o777)) << 16
                    write(archive, info, entry["target"].encode())
                else:
                    info.external_attr = (stat.S_IFREG | entry.get("mode", 0o644)) << 16
                    stored = entry.get("method", "deflated") == "stored"
                    info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
                    write(archive, info, data)
                for field in FIELDS:
                    if "declared_" + field in entry:
                        declared.append((info, field, entry["declared_" + field]))
    data = bytearray(buffer.getvalue())
    if not declared:
        with zipfile.ZipFile(io.BytesIO(bytes(data))) as written:
            bad = written.testzip()
            if bad is not None:
                sys.exit("make_zip.py: the archive written does not read back at " + bad)
    for info, field, value in declared:
        declare(data, info, field, value)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
