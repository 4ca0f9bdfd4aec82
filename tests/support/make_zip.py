#!/usr/bin/python3
"""Writes a zip archive with exactly the entries a test asks for, names and links included, with
Python's own zip writer (independent of the extractor under test).

Usage: make_zip.py OUT.zip ENTRIES_JSON

ENTRIES_JSON is a list of objects: {"name": "a/b", "kind": "file" | "dir" | "symlink",
"data": "text of a file", "target": "link target", "mode": 493}. Entries are written in order;
"mode" is the permission bits (default 0644 for files, 0755 for folders, 0777 for links).
"""

import json
import stat
import sys
import zipfile


def main():
    out, entries = sys.argv[1], json.loads(sys.argv[2])
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for entry in entries:
            kind = entry.get("kind", "file")
            info = zipfile.ZipInfo(entry["name"], date_time=(2026, 1, 2, 3, 4, 6))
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
                archive.writestr(info, entry.get("data", "").encode())


if __name__ == "__main__":
    main()
