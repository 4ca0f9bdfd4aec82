#!/usr/bin/python3
"""Writes a zip archive with exactly the entries a test asks for, names and links included, with
Python's own zip writer (independent of the extractor under test).

Usage: make_zip.py OUT.zip ENTRIES_JSON

ENTRIES_JSON is a list of objects: {"name": "a/b", "kind": "file" | "dir" | "symlink",
"data": "text of a file", "target": "link target", "mode": 493}. Entries are written in order;
"mode" is the permission bits (default 0644 for files, 0755 for folders, 0777 for links).

For archives that weigh little and unpack to much, a file entry may also carry:
  "zeros": N           its content is N zero bytes (instead of "data")
  "copies": N          the entry is written N times, named NAME-0 ... NAME-(N-1)
  "declared_size": N   the uncompressed size its headers declare (below 4 GiB), whatever the data
                       really is (the CRC is left as it was)
"""

import io
import json
import stat
import struct
import sys
import zipfile


def declare_size(data, info, size):
    """Rewrites the uncompressed size of the entry `info` in its local and central headers."""
    name = info.filename
    struct.pack_into("<I", data, info.header_offset + 22, size)
    central = data.find(b"PK\x01\x02")
    while central != -1:
        name_length = struct.unpack_from("<H", data, central + 28)[0]
        if data[central + 46:central + 46 + name_length] == name.encode():
            struct.pack_into("<I", data, central + 24, size)
        central = data.find(b"PK\x01\x02", central + 46 + name_length)


def main():
    out, entries = sys.argv[1], json.loads(sys.argv[2])
    declared = []
    # Built in memory and written once: an archive of many entries is written quickly.
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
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
                    archive.writestr(info, b"")
                elif kind == "symlink":
                    info.external_attr = (stat.S_IFLNK | entry.get("mode", 0o777)) << 16
                    archive.writestr(info, entry["target"].encode())
                else:
                    info.external_attr = (stat.S_IFREG | entry.get("mode", 0o644)) << 16
                    info.compress_type = zipfile.ZIP_DEFLATED
                    archive.writestr(info, data)
                if "declared_size" in entry:
                    declared.append((info, entry["declared_size"]))
    data = bytearray(buffer.getvalue())
    for info, size in declared:
        declare_size(data, info, size)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
