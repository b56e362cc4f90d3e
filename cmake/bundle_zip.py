#!/usr/bin/env python3
"""Builds the archive the server carries: a zip of bundle/ plus the generated files (fonts
converted to WOFF2, licence texts), and the C++ source that links it into the program.

The zip is deterministic: entries sorted by name, fixed times and permissions, no folder
entries, so the same content always gives the same bytes, and so the same build identifier
(the first 16 hexadecimal digits of the archive's SHA-256).

  bundle_zip.py --source DIR --zip OUT.zip --cpp OUT.cpp
                [--font SRC=DEST ...] [--file SRC=DEST ...] [--woff2 PROGRAM]
  bundle_zip.py --self-test --source DIR [...]   (builds twice from differently dated copies)
"""

import argparse
import hashlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

FIXED_TIME = (1980, 1, 1, 0, 0, 0)
FILE_MODE = 0o100644
# Already compressed: deflating them again only costs time.
STORED_SUFFIXES = (".woff2", ".woff", ".gz", ".png", ".jpg", ".jpeg", ".webp", ".zip", ".ogg", ".mp3", ".mp4", ".webm")


def pairs(values):
    out = []
    for value in values or []:
        source, sep, dest = value.partition("=")
        if not sep or not dest:
            sys.exit(f"bundle: expected SOURCE=DEST, got {value!r}")
        out.append((source, dest))
    return out


def woff2_bytes(program, source):
    with tempfile.TemporaryDirectory() as work:
        base = os.path.splitext(os.path.basename(source))[0]
        copy = os.path.join(work, base + os.path.splitext(source)[1])
        shutil.copyfile(source, copy)
        result = subprocess.run([program, copy], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = os.path.join(work, base + ".woff2")
        if result.returncode != 0 or not os.path.exists(output):
            sys.exit(f"bundle: {program} failed on {source}: {result.stdout.decode(errors='replace')}")
        with open(output, "rb") as f:
            return f.read()


def gather(source_dir, fonts, files, woff2):
    entries = {}
    for root, dirs, names in os.walk(source_dir):
        dirs.sort()
        for name in names:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, source_dir).replace(os.sep, "/")
            with open(path, "rb") as f:
                entries[rel] = f.read()
    for source, dest in files:
        with open(source, "rb") as f:
            entries[dest] = f.read()
    for source, dest in fonts:
        entries[dest] = woff2_bytes(woff2, source)
    return entries


def zip_bytes(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name in sorted(entries, key=lambda n: n.encode("utf-8")):
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.create_system = 3
            info.external_attr = FILE_MODE << 16
            stored = name.lower().endswith(STORED_SUFFIXES)
            info.compress_type = zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED
            archive.writestr(info, entries[name], compresslevel=None if stored else 9)
    return buffer.getvalue()


def cpp_source(zip_path, digest):
    build_id = digest[:16]
    quoted = zip_path.replace("\\", "\\\\").replace('"', '\\"')
    return f"""// Generated from bundle/ at build time. Do not edit.
// Archive SHA-256: {digest}
// The archive sits in the program's read-only data; the build identifier names it.

extern "C" const char kestu_bundle_build_id[] = "{build_id}";

__asm__(
    ".section .rodata.kestu_bundle,\\"a\\",@progbits\\n"
    ".balign 16\\n"
    ".global kestu_bundle_archive_begin\\n"
    ".type kestu_bundle_archive_begin, @object\\n"
    "kestu_bundle_archive_begin:\\n"
    ".incbin \\"{quoted}\\"\\n"
    ".global kestu_bundle_archive_end\\n"
    ".type kestu_bundle_archive_end, @object\\n"
    "kestu_bundle_archive_end:\\n"
    ".byte 0\\n"
    ".previous\\n");
"""


def write_if_changed(path, data):
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                # Newer than its inputs, so the build does not run this again.
                os.utime(path)
                return
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def self_test(args, fonts, files):
    first = zip_bytes(gather(args.source, fonts, files, args.woff2))
    with tempfile.TemporaryDirectory() as work:
        copy = os.path.join(work, "bundle")
        shutil.copytree(args.source, copy)
        # Other times and permissions must not change a byte.
        for root, _, names in os.walk(copy):
            for name in names:
                path = os.path.join(root, name)
                os.chmod(path, 0o600)
                os.utime(path, (1_700_000_000, 1_700_000_000))
        second = zip_bytes(gather(copy, fonts, files, args.woff2))
    if first != second:
        print("bundle: two builds of the same content differ")
        return 1
    with zipfile.ZipFile(io.BytesIO(first)) as archive:
        names = archive.namelist()
        if names != sorted(names, key=lambda n: n.encode("utf-8")) or any(n.endswith("/") for n in names):
            print("bundle: entries are not sorted files")
            return 1
        if archive.testzip() is not None:
            print("bundle: a damaged entry")
            return 1
    print(f"bundle: {len(names)} entries, deterministic")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--zip")
    parser.add_argument("--cpp")
    parser.add_argument("--font", action="append")
    parser.add_argument("--file", action="append")
    parser.add_argument("--woff2", default="woff2_compress")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    fonts, files = pairs(args.font), pairs(args.file)
    if args.self_test:
        return self_test(args, fonts, files)
    if not args.zip or not args.cpp:
        parser.error("--zip and --cpp are required")
    data = zip_bytes(gather(args.source, fonts, files, args.woff2))
    digest = hashlib.sha256(data).hexdigest()
    write_if_changed(args.zip, data)
    write_if_changed(args.cpp, cpp_source(os.path.abspath(args.zip), digest).encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
