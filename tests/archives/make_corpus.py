#!/usr/bin/python3
"""Makes the archives that the reference worker's tests unpack, with Debian's
own tools (zip, 7z, tar, cpio, genisoimage, gcab, gzip, bzip2, xz, zstd, lz4,
lzip, compress), Python's zipfile and tarfile for the hostile ones, and
libarchive's own rar test files, and lists each as a row of rows.tsv:

    group  name  source  destination  answer  expected  mtime

`destination` ends in "/" for a folder; `expected` is the tree or file (under
the output folder) that the destination must equal byte for byte, or "-";
`mtime` is "path@seconds" for an entry whose modification time is checked,
or "-".

The inputs that once crashed the worker (tests/archives/crashers) are
copied, byte for byte, into OUTPUT/crashers/, without rows.

    make_corpus.py OUTPUT TEST_DATA CRASHERS
"""
import binascii
import gzip
import io
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import zipfile
import zlib

OUT = os.path.abspath(sys.argv[1])
TEST_DATA = sys.argv[2]
CRASHERS = sys.argv[3]
ROWS = []
GROUP = ["formats"]
# Fixed, so that the corpus is the same on every machine and every run.
ENVIRONMENT = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC", SOURCE_DATE_EPOCH="981173106")
TIME = 981173106  # 2001-02-03 04:05:06 UTC


def path(*parts):
    return os.path.join(OUT, *parts)


def run(*command, cwd=None, stdout=None):
    subprocess.run(command, cwd=cwd or OUT, env=ENVIRONMENT, check=True, stdout=stdout or subprocess.DEVNULL)


def row(name, source, destination, answer, expected="-", mtime="-"):
    fields = [GROUP[0], name, source, destination, "true" if answer else "false", expected, mtime]
    assert all("\t" not in field and "\n" not in field for field in fields[2:]), fields
    ROWS.append("\t".join(field.replace("\t", "\\t").replace("\n", "\\n") for field in fields))


def write(relative, data):
    full = path(relative)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as file:
        file.write(data)
    os.utime(full, (TIME, TIME))


def read(relative):
    with open(path(relative), "rb") as file:
        return file.read()


def text(size):
    lines = []
    total = 0
    number = 0
    while total < size:
        line = "line %d of the sample, with some words to compress\n" % number
        lines.append(line)
        total += len(line)
        number += 1
    return "".join(lines).encode()[:size]


def make_trees():
    noise = random.Random(1234)
    files = {
        "tree/a.txt": b"hello\n",
        "tree/empty.txt": b"",
        "tree/text.txt": text(300 * 1024),
        "tree/random.bin": bytes(noise.getrandbits(8) for _ in range(200 * 1024)),
        "tree/sub/deeper/b.txt": b"deep\n",
        "tree/sub/caf\u00e9.txt": "caf\u00e9\n".encode(),
        "tree/sub/\u65e5\u672c\u8a9e.txt": "\u65e5\u672c\u8a9e\n".encode(),
        # Names that are long, but within what tar's ustar form holds.
        "long/" + "d" * 60 + "/" + "e" * 60 + "/" + "f" * 90 + ".txt": b"long\n",
        "longer/" + "g" * 200 + "/" + "h" * 200 + ".txt": b"longer\n",
    }
    for relative, data in files.items():
        write(relative, data)
    os.makedirs(path("tree/emptydir"), exist_ok=True)
    # A tree as cab holds it: files only, no empty folders.
    shutil.copytree(path("tree"), path("tree-files"), ignore=lambda folder, names: [])
    os.rmdir(path("tree-files/emptydir"))
    # A file with holes, for tar's sparse forms.
    os.makedirs(path("sparse"), exist_ok=True)
    with open(path("sparse/holes.bin"), "wb") as file:
        file.seek(1024 * 1024)
        file.write(b"data in the middle")
        file.seek(3 * 1024 * 1024)
        file.write(b"data at the end")
    for folder in ["tree", "tree-files", "long", "longer", "sparse"]:
        for root, folders, names in os.walk(path(folder)):
            for name in folders + names:
                os.utime(os.path.join(root, name), (TIME, TIME))


def make_formats():
    os.makedirs(path("formats"), exist_ok=True)
    tree = path("tree")
    # zip, by Info-ZIP and by 7z.
    for name, options in [("stored", ["-0"]), ("deflate", ["-9"]), ("bzip2", ["-Z", "bzip2"])]:
        run("zip", "-q", "-r", "-X", *options, path("formats/zip-%s.zip" % name), ".", cwd=tree)
        row("zip " + name, "formats/zip-%s.zip" % name, "zip-%s/" % name, True, "tree")
    for method in ["LZMA", "PPMd", "BZip2"]:
        target = "formats/zip-7z-%s.zip" % method.lower()
        run("7z", "a", "-bd", "-y", "-tzip", "-mm=" + method, path(target), ".", cwd=tree)
        row("zip " + method + " by 7z", target, "zip-7z-%s/" % method.lower(), True, "tree")
    # zip64 and data descriptors, by Python's zipfile.
    with zipfile.ZipFile(path("formats/zip64.zip"), "w", zipfile.ZIP_DEFLATED) as archive:
        for root, folders, names in sorted(os.walk(tree)):
            for name in sorted(names):
                full = os.path.join(root, name)
                info = zipfile.ZipInfo.from_file(full, os.path.relpath(full, tree))
                with open(full, "rb") as source, archive.open(info, "w", force_zip64=True) as target:
                    target.write(source.read())
    row("zip64", "formats/zip64.zip", "zip64/", True, "tree-files")

    class Unseekable(io.RawIOBase):
        def __init__(self, file):
            self.file = file

        def writable(self):
            return True

        def write(self, data):
            return self.file.write(data)

    with open(path("formats/zip-descriptors.zip"), "wb") as raw:
        with zipfile.ZipFile(Unseekable(raw), "w", zipfile.ZIP_DEFLATED) as archive:
            for root, folders, names in sorted(os.walk(tree)):
                for name in sorted(names):
                    full = os.path.join(root, name)
                    archive.write(full, os.path.relpath(full, tree))
    row("zip with data descriptors", "formats/zip-descriptors.zip", "zip-descriptors/", True, "tree-files")
    # 7z: methods, filters, solid or not.
    for name, options in [("lzma", ["-m0=LZMA"]), ("lzma2", ["-m0=LZMA2"]), ("ppmd", ["-m0=PPMd"]),
                          ("bcj", ["-m0=BCJ", "-m1=LZMA"]), ("bcj2", ["-mf=BCJ2", "-m0=LZMA"]),
                          ("solid", ["-ms=on"]), ("not-solid", ["-ms=off"])]:
        run("7z", "a", "-bd", "-y", "-t7z", *options, path("formats/7z-%s.7z" % name), ".", cwd=tree)
        row("7z " + name, "formats/7z-%s.7z" % name, "7z-%s/" % name, True, "tree")
    # tar in its forms, and under every compression.
    for form in ["ustar", "pax", "gnu"]:
        run("tar", "--format=" + form, "-cf", path("formats/%s.tar" % form), "-C", tree, ".")
        row("tar " + form, "formats/%s.tar" % form, "%s/" % form, True, "tree")
    run("tar", "--format=ustar", "-cf", path("formats/ustar-long.tar"), "-C", path("long"), ".")
    row("tar ustar with a long name", "formats/ustar-long.tar", "ustar-long/", True, "long")
    for form in ["pax", "gnu"]:
        run("tar", "--format=" + form, "-cf", path("formats/%s-long.tar" % form), "-C", path("longer"), ".")
        row("tar %s with long names" % form, "formats/%s-long.tar" % form, "%s-long/" % form, True, "longer")
    run("tar", "--format=gnu", "--sparse", "-cf", path("formats/sparse.tar"), "-C", path("sparse"), ".")
    row("tar sparse", "formats/sparse.tar", "sparse/", True, "sparse")
    run("tar", "--format=pax", "--sparse", "-cf", path("formats/sparse-pax.tar"), "-C", path("sparse"), ".")
    row("tar sparse in pax", "formats/sparse-pax.tar", "sparse-pax/", True, "sparse")
    tar = path("formats/pax.tar")
    for suffix, command in [("gz", ["gzip", "-9", "-c"]), ("bz2", ["bzip2", "-c"]), ("xz", ["xz", "-c"]),
                            ("lzma", ["xz", "--format=lzma", "-c"]), ("zst", ["zstd", "-q", "-c"]),
                            ("lz4", ["lz4", "-q", "-c"]), ("lz", ["lzip", "-c"]), ("Z", ["compress", "-c"])]:
        with open(path("formats/tar.tar." + suffix), "wb") as target:
            run(*command, tar, stdout=target)
        row("tar." + suffix, "formats/tar.tar." + suffix, "tar-%s/" % suffix, True, "tree")
        # A compressed tarball in a file's place decodes to its tar, as gzip -d does.
        row("tar.%s to a file" % suffix, "formats/tar.tar." + suffix, "tar-%s.tar" % suffix, True, "formats/pax.tar")
    # cpio, ISO 9660 with Joliet and Rock Ridge, cab, ar.
    names = subprocess.run(["find", "."], cwd=tree, check=True, stdout=subprocess.PIPE, env=ENVIRONMENT).stdout
    for form in ["newc", "odc"]:
        with open(path("formats/%s.cpio" % form), "wb") as target:
            subprocess.run(["cpio", "--quiet", "-o", "-H", form], cwd=tree, input=names, stdout=target, check=True,
                           env=ENVIRONMENT)
        row("cpio " + form, "formats/%s.cpio" % form, "cpio-%s/" % form, True, "tree")
    run("genisoimage", "-quiet", "-J", "-R", "-o", path("formats/joliet.iso"), tree)
    row("ISO 9660 with Joliet and Rock Ridge", "formats/joliet.iso", "iso/", True, "tree")
    files = sorted(os.path.relpath(os.path.join(root, name), tree)
                   for root, folders, names_ in os.walk(tree) for name in names_)
    run("gcab", "-c", "-z", path("formats/mszip.cab"), *files, cwd=tree)
    row("cab MSZIP", "formats/mszip.cab", "cab/", True, "tree-files")
    run("gcab", "-c", path("formats/stored.cab"), *files, cwd=tree)
    row("cab stored", "formats/stored.cab", "cab-stored/", True, "tree-files")
    os.makedirs(path("flat"), exist_ok=True)
    for name in ["a.txt", "text.txt", "random.bin"]:
        shutil.copy2(path("tree", name), path("flat", name))
    run("ar", "rcD", path("formats/flat.a"), "a.txt", "text.txt", "random.bin", cwd=path("flat"))
    row("ar", "formats/flat.a", "ar/", True, "flat")
    make_links_and_indexes()
    # Containers have no one file to become.
    for source in ["formats/zip-deflate.zip", "formats/7z-lzma2.7z", "formats/mszip.cab"]:
        row("%s to a file" % os.path.basename(source), source, os.path.basename(source) + ".out", False)


def ar_member(name, data):
    header = b"%-16s%-12d%-6d%-6d%-8o%-10d`\n" % (name, 0, 0, 0, 0o644, len(data))
    return header + data + (b"\n" if len(data) % 2 else b"")


def make_links_and_indexes():
    """cpio's hard links, whose data odc and bin carry with every link and
    newc with the last one only, and ar's own indexes, which are no members."""
    os.makedirs(path("links/files"), exist_ok=True)
    write("links/files/a.txt", b"linked data\n")
    os.link(path("links/files/a.txt"), path("links/files/b.txt"))
    expected_tree("links/expected", {"a.txt": b"linked data\n", "b.txt": b"linked data\n"})
    for form, answer in [("odc", True), ("bin", True), ("newc", False)]:
        with open(path("links/linked-%s.cpio" % form), "wb") as target:
            subprocess.run(["cpio", "--quiet", "-o", "-H", form], cwd=path("links/files"), input=b"a.txt\nb.txt\n",
                           stdout=target, check=True, env=ENVIRONMENT)
        row("cpio %s with a hard link" % form, "links/linked-%s.cpio" % form, "linked-%s/" % form, answer,
            "links/expected" if answer else "-")
    # ar rcs: a symbol table ("/") first, and GNU's table of long names ("//").
    os.makedirs(path("links/objects"), exist_ok=True)
    # binutils (which dpkg-dev needs) assembles an object with a symbol in it.
    subprocess.run(["as", "-o", path("links/objects/f.o"), "-"], input=b".globl f\nf: ret\n", check=True,
                   env=ENVIRONMENT)
    shutil.copy(path("links/objects/f.o"), path("links/objects/a-member-with-a-long-name.o"))
    run("ar", "rcsD", path("links/library.a"), "f.o", "a-member-with-a-long-name.o", cwd=path("links/objects"))
    assert read("links/library.a")[8:10] == b"/ ", "ar rcs wrote no symbol table"
    expected_tree("links/library", {"f.o": read("links/objects/f.o"),
                                    "a-member-with-a-long-name.o": read("links/objects/f.o")})
    row("ar with a symbol table and long names, as ar rcs writes it", "links/library.a", "library/", True,
        "links/library")
    # GNU's 64-bit symbol table.
    write("links/sym64.a", b"!<arch>\n" + ar_member(b"/SYM64/", bytes(16)) + ar_member(b"f.o/", b"object\n"))
    expected_tree("links/sym64", {"f.o": b"object\n"})
    row("ar with a 64-bit symbol table", "links/sym64.a", "sym64/", True, "links/sym64")


def uudecode(name, target):
    data = bytearray()
    started = False
    with open(os.path.join(TEST_DATA, name + ".uu"), "rb") as file:
        for line in file:
            if line.startswith(b"begin "):
                started = True
            elif line.strip() == b"end":
                break
            elif started and line.strip():
                data += binascii.a2b_uu(line)
    with open(path(target), "wb") as file:
        file.write(data)


def make_rar():
    """No free tool writes rar: libarchive's own test files, against what
    Debian's bsdtar, on the same libarchive, makes of them."""
    os.makedirs(path("rar"), exist_ok=True)
    for name, answer in [("test_read_format_rar_binary_data.rar", True),
                         ("test_read_format_rar_windows.rar", True),
                         ("test_read_format_rar_filter.rar", True),
                         ("test_read_format_rar5_compressed.rar", True),
                         ("test_read_format_rar5_stored.rar", True),
                         ("test_read_format_rar5_solid.rar", True),
                         # A hard link becomes a copy.
                         ("test_read_format_rar5_hardlink.rar", True),
                         # A symbolic link has no exact form.
                         ("test_read_format_rar.rar", False),
                         ("test_read_format_rar_encryption_data.rar", False),
                         ("test_read_format_rar_multivolume.part0001.rar", False),
                         ("test_read_format_rar5_multiarchive.part01.rar", False)]:
        uudecode(name, "rar/" + name)
        expected = "-"
        if answer:
            expected = "rar/" + name + ".expected"
            os.makedirs(path(expected), exist_ok=True)
            run("bsdtar", "-x", "-f", path("rar", name), "-C", path(expected))
        row("rar " + name, "rar/" + name, name + ".out/", answer, expected)
    # rar 5 names are UTF-8: one outside any ANSI code page, and one that
    # holds a NUL, each put in place of a stored file's name.
    stored = read("rar/test_read_format_rar5_stored.rar")
    for label, name, answer in [("outside the ANSI code page", "\u0436\u0437\u65e5-\u0101.txt", True),
                                ("holding a NUL", "hello\0world.tx", False)]:
        target = "rar/rar5-name-%d.rar" % len(ROWS)
        write(target, rar5_renamed(stored, b"helloworld.txt", name.encode()))
        expected = "-"
        if answer:
            expected = target + ".expected"
            os.makedirs(path(expected), exist_ok=True)
            run("bsdtar", "-x", "-f", path(target), "-C", path(expected))
            assert os.listdir(path(expected)) == [name], os.listdir(path(expected))
        row("rar 5 name " + label, target, os.path.basename(target) + ".out/", answer, expected)


def rar5_renamed(data, old, new):
    """The rar 5 archive `data` with the file name `old` in a header
    replaced by `new` of the same length, and that header's CRC made anew."""
    assert len(old) == len(new)

    def number(at):
        value, shift = 0, 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value, at

    at = 8
    while at < len(data):
        size, start = number(at + 4)
        end = start + size
        found = data.find(old, start, end)
        if found >= 0:
            header = data[at + 4:found] + new + data[found + len(old):end]
            return data[:at] + struct.pack("<I", zlib.crc32(header)) + header + data[end:]
        kind, field = number(start)
        flags, field = number(field)
        if flags & 1:
            extra, field = number(field)
        area = number(field)[0] if flags & 2 else 0
        at = end + area
    raise ValueError("no header names %r" % old)


def make_streams():
    """Each single-stream format in a file's place: good, and broken in the
    ways that a checksum, an end marker or the trailing rules must catch."""
    os.makedirs(path("streams"), exist_ok=True)
    notes = text(200 * 1024)
    write("streams/notes.txt", notes)
    write("streams/two.txt", notes + b"second member\n")
    # (suffix, command, has a checksum, marks its end, its members may follow each other)
    formats = [("gz", ["gzip", "-c"], True, True, True), ("bz2", ["bzip2", "-c"], True, True, True),
               ("xz", ["xz", "-c"], True, True, True), ("lzma", ["xz", "--format=lzma", "-c"], False, True, False),
               ("zst", ["zstd", "-q", "-c"], True, True, True), ("lz4", ["lz4", "-q", "-c"], True, True, True),
               ("lz", ["lzip", "-c"], True, True, True), ("Z", ["compress", "-c"], False, False, False)]
    for suffix, command, checked, ended, members in formats:
        good = subprocess.run(command + [path("streams/notes.txt")], check=True, stdout=subprocess.PIPE,
                              env=ENVIRONMENT).stdout
        base = "streams/notes.txt." + suffix
        write(base, good)
        row(suffix + " good", base, "notes-%s.txt" % suffix, True, "streams/notes.txt")
        row(suffix + " into a folder", base, "notes-%s/" % suffix, True, "streams/expected-notes")
        if checked:
            flipped = bytearray(good)
            flipped[len(good) // 2] ^= 0x10
            write(base + ".flipped", bytes(flipped))
            row(suffix + " with a flipped bit", base + ".flipped", "flipped-%s.txt" % suffix, False)
        if ended:
            write(base + ".cut", good[:len(good) - 7])
            row(suffix + " cut short", base + ".cut", "cut-%s.txt" % suffix, False)
            write(base + ".zeros", good + bytes(1000))
            row(suffix + " with zeros after", base + ".zeros", "zeros-%s.txt" % suffix, True, "streams/notes.txt")
            write(base + ".garbage", good + b"trailing garbage")
            row(suffix + " with garbage after", base + ".garbage", "garbage-%s.txt" % suffix, False)
            write(base + ".zeros-garbage", good + bytes(100) + b"x")
            row(suffix + " with zeros, then garbage", base + ".zeros-garbage", "zg-%s.txt" % suffix, False)
        if suffix == "lz":
            # The trailer: CRC-32, data size, member size; each is checked.
            for field, at in [("CRC", -20), ("data size", -16), ("member size", -8)]:
                broken = bytearray(good)
                broken[at] ^= 0x01
                write(base + "." + field.replace(" ", "-"), bytes(broken))
                row("lz with a wrong %s in its trailer" % field, base + "." + field.replace(" ", "-"),
                    "lz-%s.txt" % field.replace(" ", "-"), False)
        if members:
            second = subprocess.run(command, input=b"second member\n", check=True, stdout=subprocess.PIPE,
                                    env=ENVIRONMENT).stdout
            write(base + ".two", good + second)
            row(suffix + " of two members", base + ".two", "two-%s.txt" % suffix, True, "streams/two.txt")
    # Streams of nothing, as compress and lz4 -l write them for empty input,
    # unpack as the native tools unpack them: to an empty file.
    write("streams/empty.txt", b"")
    os.makedirs(path("streams/expected-empty"), exist_ok=True)
    write("streams/expected-empty/empty.txt", b"")
    for suffix, command, magic in [("Z", ["compress", "-c"], b"\x1f\x9d"),
                                   ("lz4", ["lz4", "-q", "-l", "-c"], b"\x02\x21\x4c\x18")]:
        source = "streams/empty.txt." + suffix
        # compress exits with 2 when its output is no smaller than its input.
        made = subprocess.run(command, input=b"", stdout=subprocess.PIPE, env=ENVIRONMENT)
        assert made.returncode in (0, 2) and made.stdout.startswith(magic), made
        write(source, made.stdout)
        row("empty stream of %s to a file" % suffix, source, "empty-%s.txt" % suffix, True, "streams/empty.txt")
        row("empty stream of %s into a folder" % suffix, source, "empty-%s/" % suffix, True,
            "streams/expected-empty")
    os.makedirs(path("streams/expected-notes"), exist_ok=True)
    shutil.copy(path("streams/notes.txt"), path("streams/expected-notes/notes.txt"))
    # The check field alone flipped, the data intact: only the check can tell.
    xz = read("streams/notes.txt.xz")
    index_size = (struct.unpack_from("<I", xz, len(xz) - 8)[0] + 1) * 4
    for suffix, at in [("gz", -8), ("xz", len(xz) - 12 - index_size - 1), ("zst", -1), ("lz4", -1)]:
        checked = bytearray(read("streams/notes.txt." + suffix))
        checked[at] ^= 0x01
        write("streams/notes.txt.%s.check" % suffix, bytes(checked))
        row("%s with its check flipped, the data intact" % suffix, "streams/notes.txt.%s.check" % suffix,
            "check-%s.txt" % suffix, False)
    make_framed_streams(notes)
    # A file of no known format, into a folder: neither an archive nor a stream.
    row("plain text into a folder", "streams/notes.txt", "plain/", False)
    # A stream whose name has no suffix to drop keeps its whole name.
    write("streams/data", read("streams/notes.txt.xz"))
    os.makedirs(path("streams/expected-data"), exist_ok=True)
    shutil.copy(path("streams/notes.txt"), path("streams/expected-data/data"))
    row("xz without a suffix, into a folder", "streams/data", "data/", True, "streams/expected-data")


def skippable_frame(payload):
    """A frame that zstd and lz4 let stand beside their own, holding no data."""
    return struct.pack("<II", 0x184D2A50, len(payload)) + payload


def make_framed_streams(notes):
    """Frames with no data before zstd and lz4 frames, padding between xz
    streams, compress headers that no tool decodes, and damaged zstd frames
    that carry no checksum."""
    def compressed(command, data):
        return subprocess.run(command, input=data, check=True, stdout=subprocess.PIPE, env=ENVIRONMENT).stdout

    zst = read("streams/notes.txt.zst")
    lz4 = read("streams/notes.txt.lz4")
    # Debian's pzstd starts every file with a skippable frame.
    write("streams/framed/notes.txt.zst", compressed(["pzstd", "-q", "-p", "1", "-c"], notes))
    assert read("streams/framed/notes.txt.zst")[:4] == b"\x50\x2a\x4d\x18"
    write("streams/framed/tar.tar.zst", compressed(["pzstd", "-q", "-p", "1", "-c"], read("formats/pax.tar")))
    write("streams/framed/lz4-led.txt.lz4", skippable_frame(b"meta") + lz4)
    write("streams/framed/zstd-then-frame.txt.zst", zst + skippable_frame(b"seek table"))
    write("streams/framed/frame-then-text", skippable_frame(b"meta") + b"plain text after it\n")
    write("streams/framed/frame-then-legacy.lz4", skippable_frame(b"meta") + compressed(["lz4", "-q", "-l", "-c"], notes))
    rows = [("zstd led by a skippable frame, as pzstd writes it", "notes.txt.zst", True),
            ("lz4 led by a skippable frame", "lz4-led.txt.lz4", True),
            ("zstd followed by a skippable frame", "zstd-then-frame.txt.zst", True),
            ("a skippable frame, then text", "frame-then-text", False),
            ("a skippable frame, then legacy lz4, which nothing here decodes after one", "frame-then-legacy.lz4", False)]
    for index, (name, source, answer) in enumerate(rows):
        expected = "streams/notes.txt" if answer else "-"
        row(name, "streams/framed/" + source, "framed-%d.txt" % index, answer, expected)
        row(name + ", into a folder", "streams/framed/" + source, "framed-%d/" % index, answer,
            "streams/framed/expected-%d" % index if answer else "-")
        if answer:
            os.makedirs(path("streams/framed/expected-%d" % index), exist_ok=True)
            shutil.copy(path("streams/notes.txt"),
                        path("streams/framed/expected-%d/%s" % (index, source.replace(".zst", "").replace(".lz4", ""))))
    row("tar.zst by pzstd, into a folder", "streams/framed/tar.tar.zst", "framed-tar/", True, "tree")
    # xz's stream padding, in fours, between streams; any other count is refused, as xz -d refuses it.
    two = read("streams/notes.txt.xz.two")
    first = read("streams/notes.txt.xz")
    for count, answer in [(4, True), (12, True), (6, False)]:
        source = "streams/framed/padded-%d.xz" % count
        write(source, first + bytes(count) + two[len(first):])
        row("xz streams with %d bytes of padding between them" % count, source, "padded-%d.txt" % count, answer,
            "streams/two.txt" if answer else "-")
    tar = read("formats/pax.tar")
    half = len(tar) // 2
    write("streams/framed/padded.tar.xz", compressed(["xz", "-c"], tar[:half]) + bytes(8)
          + compressed(["xz", "-c"], tar[half:]))
    row("tar.xz in two padded streams, into a folder", "streams/framed/padded.tar.xz", "padded-tar/", True, "tree")
    # compress: more than 16 bits, or a reserved flag: a .Z that no tool decodes.
    good = read("streams/notes.txt.Z")
    for name, flags in [("17 bits", 0x91), ("8 bits", 0x88), ("a reserved flag", 0x90 | 0x20)]:
        source = "streams/framed/bad-header-%02x.Z" % flags
        write(source, good[:2] + bytes([flags]) + good[3:])
        row("compress header of %s" % name, source, "bad-header-%02x.txt" % flags, False)
        row("compress header of %s, into a folder" % name, source, "bad-header-%02x/" % flags, False)
    # zstd frames without a checksum, damaged: 32-bit and 64-bit builds of
    # libzstd read past a stream's start differently, and took different
    # decoders, so each build answered otherwise for some of these.
    sample = b"".join(b"line %d of the sample, with words\n" % number for number in range(3000))
    for name, data, changes, answer in [
            ("a byte of the sequences", sample, [(1407, 34, 245)], False),
            ("a byte past text", sample + b"<" * 50000, [(1888, 129, 200)], True),
            ("two bytes of the literals", sample + b"<" * 50000, [(157, 19, 83), (290, 228, 164)], False)]:
        damaged = bytearray(compressed(["zstd", "-q", "-1", "--no-check", "-c"], data))
        for at, before, after in changes:
            assert damaged[at] == before, "zstd no longer writes this frame: pick the damage again"
            damaged[at] = after
        source = "streams/framed/unchecked-%d.zst" % changes[0][0]
        write(source, bytes(damaged))
        row("zstd without a checksum, %s damaged" % name, source, "unchecked-%d.txt" % changes[0][0], answer)


def make_rules():
    """What libarchive alone lets through, as measured on its 3.6.2."""
    os.makedirs(path("rules"), exist_ok=True)
    tar = read("formats/pax.tar")
    gz = read("formats/tar.tar.gz")
    bad_crc = bytearray(gz)
    bad_crc[-8] ^= 0xFF
    write("rules/bad-crc.tar.gz", bytes(bad_crc))
    row("tar.gz with a wrong CRC, tar intact", "rules/bad-crc.tar.gz", "bad-crc/", False)
    write("rules/garbage.tar.gz", gz + b"garbage after the stream")
    row("tar.gz with garbage after", "rules/garbage.tar.gz", "garbage-gz/", False)
    write("rules/zeros.tar.xz", read("formats/tar.tar.xz") + bytes(1024))
    row("tar.xz with zeros after", "rules/zeros.tar.xz", "zeros-xz/", True, "tree")
    write("rules/zeros.tar.zst", read("formats/tar.tar.zst") + bytes(1000))
    row("tar.zst with zeros after", "rules/zeros.tar.zst", "zeros-zst/", True, "tree")
    # The second header's checksum broken: the first entry ends at its data's
    # 512-byte blocks; pax adds a header of its own before each entry.
    broken = bytearray(read("formats/ustar.tar"))
    offset = 512
    size = int(broken[124:136].split(b"\0")[0].strip() or b"0", 8)
    offset += (size + 511) // 512 * 512
    broken[offset + 148:offset + 156] = b"0000000\0"
    write("rules/bad-header.tar", bytes(broken))
    row("tar with a header whose checksum is wrong", "rules/bad-header.tar", "bad-header/", False)
    # Formats that need to seek, inside a compression stream.
    with open(path("rules/7z.7z.xz"), "wb") as target:
        run("xz", "-c", path("formats/7z-lzma2.7z"), stdout=target)
    row("7z inside xz", "rules/7z.7z.xz", "7z-in-xz/", False)
    with open(path("rules/zip.zip.gz"), "wb") as target:
        run("gzip", "-c", path("formats/zip-deflate.zip"), stdout=target)
    row("zip inside gzip, read as it streams", "rules/zip.zip.gz", "zip-in-gz/", True, "tree")
    # An archive in the archive is a file like any other.
    os.makedirs(path("nested"), exist_ok=True)
    shutil.copy(path("formats/zip-deflate.zip"), path("nested/inner.zip"))
    run("tar", "-cf", path("rules/nested.tar"), "-C", path("nested"), "inner.zip")
    row("an archive inside, kept as a file", "rules/nested.tar", "nested/", True, "nested")
    # Encrypted entries, parts of split sets, a method libarchive lacks.
    run("zip", "-q", "-r", "-P", "secret", path("rules/encrypted.zip"), "a.txt", cwd=path("tree"))
    row("zip, encrypted", "rules/encrypted.zip", "encrypted-zip/", False)
    run("7z", "a", "-bd", "-y", "-psecret", path("rules/encrypted.7z"), "a.txt", cwd=path("tree"))
    row("7z, encrypted", "rules/encrypted.7z", "encrypted-7z/", False)
    run("7z", "a", "-bd", "-y", "-v100k", "-m0=Copy", path("rules/split.7z"), ".", cwd=path("tree"))
    row("7z, the first part of a split set", "rules/split.7z.001", "split-7z/", False)
    run("7z", "a", "-bd", "-y", "-tzip", "-mm=Deflate64", path("rules/deflate64.zip"), ".", cwd=path("tree"))
    row("zip Deflate64, which libarchive cannot decode", "rules/deflate64.zip", "deflate64/", False)
    # A tar cut inside a header fails like one cut inside an entry, plain and
    # under every compression.
    os.makedirs(path("three"), exist_ok=True)
    for name, size in [("a.txt", 2400), ("b.txt", 700), ("c.txt", 10)]:
        write("three/" + name, text(size))
    run("tar", "--format=gnu", "-cf", path("rules/three.tar"), "-C", path("three"), "a.txt", "b.txt", "c.txt")
    # a.txt's header and data fill the first 3,072 bytes; b.txt's header is cut.
    write("rules/cut-header.tar", read("rules/three.tar")[:3172])
    row("tar cut inside a header", "rules/cut-header.tar", "cut-header/", False)
    for suffix, command in [("gz", ["gzip", "-c"]), ("bz2", ["bzip2", "-c"]), ("xz", ["xz", "-c"]),
                            ("lzma", ["xz", "--format=lzma", "-c"]), ("zst", ["zstd", "-q", "-c"]),
                            ("lz4", ["lz4", "-q", "-c"]), ("lz", ["lzip", "-c"]), ("Z", ["compress", "-c"])]:
        with open(path("rules/cut-header.tar." + suffix), "wb") as target:
            run(*command, path("rules/cut-header.tar"), stdout=target)
        row("tar cut inside a header, in %s" % suffix, "rules/cut-header.tar." + suffix,
            "cut-header-%s/" % suffix, False)
    # A GNU multi-volume set: the first volume ends inside the file, the
    # second starts with an 'M' entry holding the rest, here with a regular
    # file's mode, as some writers give it.
    os.makedirs(path("volumes"), exist_ok=True)
    write("volumes/big.bin", text(30000))
    run("tar", "--format=gnu", "-c", "-M", "-L", "20", "-f", path("rules/volume-1.tar"),
        "-f", path("rules/volume-2.tar"), "-C", path("volumes"), "big.bin")
    second = bytearray(read("rules/volume-2.tar"))
    assert second[156:157] == b"M"
    second[100:108] = b"0100644\0"
    second[148:156] = b" " * 8
    second[148:156] = b"%06o\0 " % sum(second[:512])
    write("rules/volume-2.tar", bytes(second))
    row("tar, the first volume of a split set", "rules/volume-1.tar", "volume-1/", False)
    row("tar, the rest of a file in the next volume", "rules/volume-2.tar", "volume-2/", False)
    # cpio's crc format: the sum of each file's bytes, checked.
    names = subprocess.run(["find", "."], cwd=path("tree"), check=True, stdout=subprocess.PIPE,
                           env=ENVIRONMENT).stdout
    with open(path("rules/crc.cpio"), "wb") as target:
        subprocess.run(["cpio", "--quiet", "-o", "-H", "crc"], cwd=path("tree"), input=names, stdout=target,
                       check=True, env=ENVIRONMENT)
    row("cpio crc", "rules/crc.cpio", "cpio-crc/", True, "tree")
    flipped = bytearray(read("rules/crc.cpio"))
    flipped[flipped.index(b"hello\n")] ^= 0x01
    write("rules/crc-flipped.cpio", bytes(flipped))
    row("cpio crc, a data byte flipped", "rules/crc-flipped.cpio", "cpio-crc-flipped/", False)
    # zip: an empty file compressed with LZMA, as zipfile writes every empty
    # file of an LZMA zip (the end marker alone), beside a file that is not.
    with zipfile.ZipFile(path("rules/lzma-empty.zip"), "w", zipfile.ZIP_LZMA) as archive:
        for name, data in [("empty.txt", b""), ("a.txt", b"hello\n")]:
            archive.writestr(zipfile.ZipInfo(name, date_time=(2001, 2, 3, 4, 5, 6)), data,
                             compress_type=zipfile.ZIP_LZMA)
    expected_tree("rules/lzma-empty.expected", {"empty.txt": b"", "a.txt": b"hello\n"})
    row("zip LZMA, an empty file", "rules/lzma-empty.zip", "lzma-empty/", True, "rules/lzma-empty.expected")
    # zip: two central directory records for one local header; which name
    # is right, the zip does not say.
    zip_of("rules/one-header.zip", [("one.txt", b"one\n")])
    data = read("rules/one-header.zip")
    central, end = data.find(b"PK\x01\x02"), data.find(b"PK\x05\x06")
    records = data[central:end] + data[central:end].replace(b"one.txt", b"two.txt")
    trailer = bytearray(data[end:])
    struct.pack_into("<HHI", trailer, 8, 2, 2, len(records))
    write("rules/one-header.zip", data[:central] + records + bytes(trailer))
    row("zip, two records for one local header", "rules/one-header.zip", "one-header/", False)
    # Modification times, and nothing else.
    with tarfile.open(path("rules/times.tar"), "w", format=tarfile.PAX_FORMAT) as archive:
        for name, kind, when in [("dated", tarfile.DIRTYPE, 1000000000), ("dated/a.txt", tarfile.REGTYPE, TIME)]:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.mtime = when
            info.mode = 0o6755 if kind == tarfile.REGTYPE else 0o755
            info.uid, info.gid, info.uname, info.gname = 1234, 5678, "someone", "somegroup"
            archive.addfile(info, io.BytesIO(b"") if kind == tarfile.REGTYPE else None)
    row("modification time of a file", "rules/times.tar", "times/", True, "-", "dated\\a.txt@%d" % TIME)
    row("modification time of a folder", "rules/times.tar", "times-folder/", True, "-", "dated@1000000000")
    # At most 1,000,000 entries: "./" entries cost nothing on the disk.
    info = tarfile.TarInfo("./")
    info.type, info.mtime, info.mode = tarfile.DIRTYPE, TIME, 0o755
    block = info.tobuf(format=tarfile.USTAR_FORMAT)
    for count, answer in [(1000000, True), (1000001, False)]:
        with open(path("rules/entries-%d.tar.zst" % count), "wb") as target:
            zstd = subprocess.Popen(["zstd", "-q", "-1", "-c"], stdin=subprocess.PIPE, stdout=target, env=ENVIRONMENT)
            for _ in range(count // 4096):
                zstd.stdin.write(block * 4096)
            zstd.stdin.write(block * (count % 4096) + bytes(1024))
            zstd.stdin.close()
            assert zstd.wait() == 0
        os.makedirs(path("rules/no-entries"), exist_ok=True)
        row("%d entries" % count, "rules/entries-%d.tar.zst" % count, "entries-%d/" % count, answer,
            "rules/no-entries" if answer else "-")


def make_ends():
    """What follows an archive's end, taken from exactly where its reader
    stopped, however much the reader had read ahead."""
    os.makedirs(path("ends"), exist_ok=True)
    tar = read("formats/pax.tar")
    for name, after, answer in [("zeros far after", bytes(1 << 20), True), ("data just after", b"hidden data", False),
                                ("data 1 MiB after", bytes(1 << 20) + b"hidden data", False)]:
        label = name.replace(" ", "-")
        write("ends/%s.tar" % label, tar + after)
        row("tar with %s" % name, "ends/%s.tar" % label, "tar-%s/" % label, answer, "tree" if answer else "-")
        write("ends/%s.tgz" % label, gzip.compress(tar + after, mtime=0))
        row("tar.gz with %s" % name, "ends/%s.tgz" % label, "tgz-%s/" % label, answer, "tree" if answer else "-")
        # A filter of libarchive's own: the stream is decoded twice.
        with open(path("ends/%s.tar.Z" % label), "wb") as target:
            subprocess.run(["compress", "-c"], input=tar + after, stdout=target, check=True, env=ENVIRONMENT)
        row("tar.Z with %s" % name, "ends/%s.tar.Z" % label, "tarz-%s/" % label, answer, "tree" if answer else "-")
    cpio = read("formats/newc.cpio")
    write("ends/hidden.cpio", cpio + b"hidden data")
    row("cpio with data after its trailer", "ends/hidden.cpio", "cpio-hidden/", False)
    # A zip's central directory larger than a chunk of the worker's reads:
    # it follows the last entry, and is not data after the archive.
    files = {"f%04d-%s.txt" % (number, "n" * 195): b"%d\n" % number for number in range(1200)}
    expected_tree("ends/many", files)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in sorted(files.items()):
            archive.writestr(zipfile.ZipInfo(name, date_time=(2001, 2, 3, 4, 5, 6)), data)
    many = buffer.getvalue()
    directory = many.find(b"PK\x01\x02")
    assert len(many) - directory > 256 * 1024
    write("ends/many.zip.gz", gzip.compress(many, mtime=0))
    row("zip.gz whose central directory is larger than a read", "ends/many.zip.gz", "many/", True, "ends/many")
    small = read("formats/zip-deflate.zip")
    directory = small.find(b"PK\x01\x02")
    write("ends/zip-after.zip.gz", gzip.compress(small + b"hidden data", mtime=0))
    row("zip.gz with data after its end record", "ends/zip-after.zip.gz", "zip-after/", False)
    write("ends/zip-between.zip.gz", gzip.compress(small[:directory] + b"hidden" + small[directory:], mtime=0))
    row("zip.gz with data before its central directory", "ends/zip-between.zip.gz", "zip-between/", False)
    # An ISO 9660 image is its whole volume, UDF's anchor at its end among it.
    run("genisoimage", "-quiet", "-udf", "-J", "-o", path("ends/udf.iso"), path("tree"))
    write("ends/udf.iso.gz", gzip.compress(read("ends/udf.iso"), mtime=0))
    row("a gzipped ISO image whose UDF anchor ends its volume", "ends/udf.iso.gz", "udf-gz/", True, "tree")
    write("ends/udf-after.iso.gz", gzip.compress(read("ends/udf.iso") + b"hidden data", mtime=0))
    row("a gzipped ISO image with data after its volume", "ends/udf-after.iso.gz", "udf-after/", False)
    with open(path("ends/udf.iso.Z"), "wb") as target:
        subprocess.run(["compress", "-c"], input=read("ends/udf.iso"), stdout=target, check=True, env=ENVIRONMENT)
    row("an ISO image under compress, UDF's anchor at its end", "ends/udf.iso.Z", "udf-z/", True, "tree")
    # A block of zeros first is tar's end: an empty tar only when nothing but zeros follows.
    image = bytes(512) + read("streams/notes.txt")
    write("ends/image", image)
    row("a disk image led by zeros, into a folder", "ends/image", "image/", False)
    write("ends/image.gz", gzip.compress(image, mtime=0))
    expected_tree("ends/image-expected", {"image": image})
    row("a gzipped disk image led by zeros, into a folder", "ends/image.gz", "image-gz/", True, "ends/image-expected")
    write("ends/zeros.gz", gzip.compress(bytes(1 << 20), mtime=0))
    os.makedirs(path("ends/empty"), exist_ok=True)
    row("gzipped zeros: an empty tar", "ends/zeros.gz", "zeros-gz/", True, "ends/empty")


def tar_of(target, entries):
    """entries: (name, kind, data or link target)."""
    with tarfile.open(path(target), "w", format=tarfile.PAX_FORMAT) as archive:
        for name, kind, payload in entries:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.mtime = TIME
            data = None
            if kind == tarfile.REGTYPE:
                info.size = len(payload)
                data = io.BytesIO(payload)
            elif kind in (tarfile.SYMTYPE, tarfile.LNKTYPE):
                info.linkname = payload
            archive.addfile(info, data)


def zip_of(target, entries):
    with zipfile.ZipFile(path(target), "w") as archive:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2001, 2, 3, 4, 5, 6))
            archive.writestr(info, data)


def expected_tree(folder, files):
    os.makedirs(path(folder), exist_ok=True)
    for relative, data in files.items():
        write(os.path.join(folder, relative), data)


def make_hostile():
    """Each refusal beside a control row that differs only in the hostile part."""
    os.makedirs(path("hostile"), exist_ok=True)
    refused = ["/x", "\\x", "C:x", "C:\\x", "C:/x", "//server/share/x", "\\\\server\\share\\x", "\\\\?\\C:\\x",
               "\\\\.\\x", "../evil", "a/../../evil", "a/..", "..\\evil", "a\\..\\..\\evil", "x.", "x ",
               "dir./x", "dir /x", "CON", "con.txt", "Com1.log", "LPT9", "COM\u00b9", "lpt\u00b3.txt", "conin$",
               "CONOUT$.txt", "aux .txt", "a<b", "a>b", "a:b", "a\"b", "a|b", "a?b", "a*b", "a\x01b", "a\tb",
               "n" * 256, "d/" + "n" * 256]
    allowed = {"a/b/./c.txt": "a/b/c.txt", "a//b.txt": "a/b.txt", "./d.txt": "d.txt", ".hidden": ".hidden",
               "x.y.z": "x.y.z", "CONX": "CONX", "COM10": "COM10", "..x": "..x", "x..y": "x..y",
               "n" * 255: "n" * 255, "com.txt": "com.txt", "nul-ish": "nul-ish"}
    for index, name in enumerate(refused):
        for kind in ["tar", "zip"]:
            target = "hostile/refused-%d.%s" % (index, kind)
            entries = [("ok.txt", b"ok\n"), (name, b"hostile\n")]
            if kind == "tar":
                tar_of(target, [(entry, tarfile.REGTYPE, data) for entry, data in entries])
            else:
                zip_of(target, entries)
            row("%s entry %r" % (kind, name), target, "refused-%d-%s/" % (index, kind), False)
    for index, (name, written) in enumerate(sorted(allowed.items())):
        expected = "hostile/allowed-%d.expected" % index
        expected_tree(expected, {"ok.txt": b"ok\n", written: b"fine\n"})
        for kind in ["tar", "zip"]:
            target = "hostile/allowed-%d.%s" % (index, kind)
            entries = [("ok.txt", b"ok\n"), (name, b"fine\n")]
            if kind == "tar":
                tar_of(target, [(entry, tarfile.REGTYPE, data) for entry, data in entries])
            else:
                zip_of(target, entries)
            row("%s entry %r, a control" % (kind, name), target, "allowed-%d-%s/" % (index, kind), True, expected)
    # Entry types, and entries that would replace one another.
    cases = [
        ("symbolic link", [("a.txt", tarfile.REGTYPE, b"a\n"), ("link", tarfile.SYMTYPE, "a.txt")], False, None),
        ("hard link to an earlier file",
         [("a.txt", tarfile.REGTYPE, b"a\n"), ("sub/link", tarfile.LNKTYPE, "a.txt")], True,
         {"a.txt": b"a\n", "sub/link": b"a\n"}),
        ("hard link to a later file",
         [("link", tarfile.LNKTYPE, "a.txt"), ("a.txt", tarfile.REGTYPE, b"a\n")], False, None),
        ("hard link to nothing", [("a.txt", tarfile.REGTYPE, b"a\n"), ("link", tarfile.LNKTYPE, "b.txt")],
         False, None),
        ("hard link out of the folder", [("a.txt", tarfile.REGTYPE, b"a\n"), ("link", tarfile.LNKTYPE, "../a.txt")],
         False, None),
        ("character device", [("a.txt", tarfile.REGTYPE, b"a\n"), ("device", tarfile.CHRTYPE, None)], False, None),
        ("FIFO", [("a.txt", tarfile.REGTYPE, b"a\n"), ("fifo", tarfile.FIFOTYPE, None)], False, None),
        ("a name twice", [("a.txt", tarfile.REGTYPE, b"a\n"), ("a.txt", tarfile.REGTYPE, b"b\n")], False, None),
        ("names equal but for case", [("A.txt", tarfile.REGTYPE, b"a\n"), ("a.txt", tarfile.REGTYPE, b"b\n")],
         False, None),
        ("folders equal but for case", [("Dir/a", tarfile.REGTYPE, b"a\n"), ("dir/b", tarfile.REGTYPE, b"b\n")],
         False, None),
        ("a file, then a folder of its name",
         [("a", tarfile.REGTYPE, b"a\n"), ("a/b", tarfile.REGTYPE, b"b\n")], False, None),
        ("a folder, then a file of its name",
         [("a/b", tarfile.REGTYPE, b"b\n"), ("a", tarfile.REGTYPE, b"a\n")], False, None),
        ("a folder named twice", [("d", tarfile.DIRTYPE, None), ("d", tarfile.DIRTYPE, None)], False, None),
        ("a folder named after what it holds",
         [("d/a", tarfile.REGTYPE, b"a\n"), ("d", tarfile.DIRTYPE, None)], True, {"d/a": b"a\n"}),
    ]
    for index, (name, entries, answer, files) in enumerate(cases):
        target = "hostile/types-%d.tar" % index
        tar_of(target, entries)
        expected = "-"
        if files is not None:
            expected = "hostile/types-%d.expected" % index
            expected_tree(expected, files)
        row(name, target, "types-%d/" % index, answer, expected)
    # A zip's symbolic link, marked by the Unix mode of its maker.
    with zipfile.ZipFile(path("hostile/symlink.zip"), "w") as archive:
        info = zipfile.ZipInfo("link")
        info.create_system = 3
        info.external_attr = (stat.S_IFLNK | 0o777) << 16
        archive.writestr(info, "a.txt")
    row("zip symbolic link", "hostile/symlink.zip", "zip-symlink/", False)
    # Paths past what the wide calls take, and a control below it.
    deep = "/".join(["p" * 200] * 161) + "/x.txt"
    tar_of("hostile/too-long.tar", [(deep, tarfile.REGTYPE, b"x\n")])
    row("a path past 32,000 characters", "hostile/too-long.tar", "too-long/", False)


def make_names():
    """Names by each archive's own rules, written as they are meant."""
    os.makedirs(path("names"), exist_ok=True)
    expected_tree("names/expected", {"caf\u00e9.txt": b"name\n"})

    def zip_raw(target, name_bytes, flags):
        # zipfile marks every name outside ASCII as UTF-8: write the bytes as
        # another maker would, and the flag as asked.
        with zipfile.ZipFile(path(target), "w") as archive:
            info = zipfile.ZipInfo("X" * len(name_bytes), date_time=(2001, 2, 3, 4, 5, 6))
            archive.writestr(info, b"name\n")
        data = bytearray(read(target))
        placeholder = b"X" * len(name_bytes)
        data = data.replace(placeholder, name_bytes)
        # The general-purpose flags of the local and the central header.
        local = data.find(b"PK\x03\x04")
        central = data.find(b"PK\x01\x02")
        for at, offset in [(local, 6), (central, 8)]:
            value = struct.unpack_from("<H", data, at + offset)[0]
            value = (value | 0x800) if flags else (value & ~0x800)
            struct.pack_into("<H", data, at + offset, value)
        write(target, bytes(data))

    zip_raw("names/utf8-flag.zip", "caf\u00e9.txt".encode(), True)
    row("zip name marked UTF-8", "names/utf8-flag.zip", "utf8-flag/", True, "names/expected")
    zip_raw("names/utf8-unmarked.zip", "caf\u00e9.txt".encode(), False)
    row("zip name in UTF-8, unmarked, as Linux makers leave it", "names/utf8-unmarked.zip", "utf8-unmarked/", True,
        "names/expected")
    zip_raw("names/cp437.zip", "caf\u00e9.txt".encode("cp437"), False)
    row("zip name in the code page of DOS", "names/cp437.zip", "cp437/", True, "names/expected")
    with tarfile.open(path("names/latin1.tar"), "w", format=tarfile.USTAR_FORMAT, encoding="latin-1") as archive:
        info = tarfile.TarInfo("caf\u00e9.txt")
        info.size = 5
        archive.addfile(info, io.BytesIO(b"name\n"))
    row("ustar name that is not UTF-8", "names/latin1.tar", "latin1/", False)
    with tarfile.open(path("names/utf8.tar"), "w", format=tarfile.USTAR_FORMAT, encoding="utf-8") as archive:
        info = tarfile.TarInfo("caf\u00e9.txt")
        info.size = 5
        archive.addfile(info, io.BytesIO(b"name\n"))
    row("ustar name in UTF-8", "names/utf8.tar", "utf8-tar/", True, "names/expected")
    # ar and warc leave names open: UTF-8, or nothing.
    for label, encoding, answer in [("UTF-8", "utf-8", True), ("not UTF-8", "latin-1", False)]:
        name = "caf\u00e9.txt".encode(encoding)
        write("names/%s.a" % encoding, b"!<arch>\n" + ar_member(name + b"/", b"name\n"))
        row("ar name %s" % label, "names/%s.a" % encoding, "ar-%s/" % encoding, answer,
            "names/expected" if answer else "-")
        write("names/%s.warc" % encoding, b"WARC/1.0\r\nWARC-Type: resource\r\nWARC-Target-URI: file://" + name
              + b"\r\nWARC-Date: 2001-02-03T04:05:06Z\r\nContent-Length: 5\r\n\r\nname\n\r\n\r\n")
        row("warc name %s" % label, "names/%s.warc" % encoding, "warc-%s/" % encoding, answer,
            "names/expected" if answer else "-")
    # A name that holds a NUL: written cut, it would be another name.
    zip_raw("names/cut-at-nul.zip", b"caf\0.txt", False)
    row("zip name holding a NUL", "names/cut-at-nul.zip", "cut-at-nul-zip/", False)
    with tarfile.open(path("names/cut-at-nul.tar"), "w", format=tarfile.PAX_FORMAT) as archive:
        info = tarfile.TarInfo("placeholder.txt")
        info.size = 5
        info.pax_headers = {"path": "caf\0.txt"}
        archive.addfile(info, io.BytesIO(b"name\n"))
    row("pax path holding a NUL", "names/cut-at-nul.tar", "cut-at-nul-pax/", False)
    cpio_name = b"caf\0.txt\0"
    header = b"070701" + b"".join(b"%08X" % value for value in
                                  [1, 0o100644, 0, 0, 1, TIME, 5, 0, 0, 0, 0, len(cpio_name), 0])
    member = header + cpio_name + bytes(-(len(header) + len(cpio_name)) % 4) + b"name\n" + bytes(3)
    trailer_name = b"TRAILER!!!\0"
    trailer = b"070701" + b"".join(b"%08X" % value for value in
                                   [0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, len(trailer_name), 0])
    write("names/cut-at-nul.cpio", member + trailer + trailer_name + bytes(-(len(trailer) + len(trailer_name)) % 4))
    row("cpio name holding a NUL", "names/cut-at-nul.cpio", "cut-at-nul-cpio/", False)
    # Names as the archive spells them: "e" and U+0301 is not U+00E9, and
    # Windows keeps both.
    decomposed, composed = "e\u0301.txt", "\u00e9.txt"
    with zipfile.ZipFile(path("names/decomposed.zip"), "w") as archive:
        for name, data in [(decomposed, b"decomposed\n"), (composed, b"composed\n")]:
            archive.writestr(zipfile.ZipInfo(name, date_time=(2001, 2, 3, 4, 5, 6)), data)
    expected_tree("names/decomposed.expected", {decomposed: b"decomposed\n", composed: b"composed\n"})
    row("zip names decomposed and composed", "names/decomposed.zip", "decomposed-zip/", True,
        "names/decomposed.expected")
    tar_of("names/decomposed.tar", [(decomposed, tarfile.REGTYPE, b"decomposed\n")])
    expected_tree("names/decomposed-tar.expected", {decomposed: b"decomposed\n"})
    row("pax name decomposed", "names/decomposed.tar", "decomposed-tar/", True, "names/decomposed-tar.expected")


def make_bombs():
    """For the tests on a small volume; no rows."""
    os.makedirs(path("bombs"), exist_ok=True)
    for name, size in [("zeros-64m", 64)]:
        with open(path("bombs/%s.bin" % name), "wb") as file:
            file.truncate(size * 1024 * 1024)
        run("tar", "-cf", path("bombs/%s.tar" % name), "-C", path("bombs"), "%s.bin" % name)
        os.remove(path("bombs/%s.bin" % name))
        run("gzip", "-1", "-f", path("bombs/%s.tar" % name))
    # Hard links of a 2 MiB file, which become copies.
    for links in [1, 3]:
        entries = [("big.bin", tarfile.REGTYPE, bytes(2 * 1024 * 1024))]
        entries += [("copy-%d.bin" % number, tarfile.LNKTYPE, "big.bin") for number in range(links)]
        tar_of("bombs/links-%d.tar" % links, entries)
        run("gzip", "-1", "-f", path("bombs/links-%d.tar" % links))
    # 64 entries of 16 MiB each that share their deflated data, each under a
    # local header of its own: an entry's data start with a stored block that
    # holds the next entry's local header, and go on as that entry's data.
    data = bytes(16 * 1024 * 1024)
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    deflated = compressor.compress(data) + compressor.flush()
    count = 64
    locals_ = [b""] * count
    quoted = b""  # the local headers that an entry's data start with
    for index in reversed(range(count)):
        name = b"f%d" % index
        locals_[index] = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, zlib.crc32(data, zlib.crc32(quoted)),
                                     len(deflated), len(quoted) + len(data), len(name), 0) + name
        if index > 0:
            deflated = struct.pack("<BHH", 0, len(locals_[index]), len(locals_[index]) ^ 0xFFFF) + locals_[index] \
                + deflated
            quoted = locals_[index] + quoted
    body = locals_[0] + deflated
    central = b""
    offset = 0
    for index, local in enumerate(locals_):
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, *struct.unpack_from("<HHHHHIIIH", local, 4),
                               0, 0, 0, 0, 0, offset) + local[30:]
        offset += len(local) + 5
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central), len(body), 0)
    write("bombs/overlapping.zip", body + central + end)


def copy_crashers():
    """The inputs that once crashed the worker, as they are; no rows."""
    os.makedirs(path("crashers"), exist_ok=True)
    for name in sorted(os.listdir(CRASHERS)):
        shutil.copyfile(os.path.join(CRASHERS, name), path("crashers", name))


def make_held():
    """For the tests of unpacking through held handles; no rows."""
    os.makedirs(path("held"), exist_ok=True)
    tar_of("held/tree.tar", [("dir", tarfile.DIRTYPE, None), ("dir/a.txt", tarfile.REGTYPE, b"a\n"),
                             ("dir/sub", tarfile.DIRTYPE, None), ("dir/sub/b.txt", tarfile.REGTYPE, b"b\n")])
    tar_of("held/hard-link.tar", [("a.txt", tarfile.REGTYPE, b"made by the archive\n"),
                                  ("c.txt", tarfile.LNKTYPE, "a.txt")])
    # Files on the way, then an entry that fails the request: the cleanup runs.
    tar_of("held/failing.tar", [("dir", tarfile.DIRTYPE, None)]
           + [("dir/f%02d.txt" % index, tarfile.REGTYPE, b"f\n") for index in range(20)]
           + [("dir/zz", tarfile.SYMTYPE, "f00.txt")])
    for name, entries in [("folders-15000", [("f%05d" % index, tarfile.DIRTYPE, None) for index in range(15000)]),
                          ("files-15000", [("f%05d" % index, tarfile.REGTYPE, b"x") for index in range(15000)]),
                          ("files-500", [("f%05d" % index, tarfile.REGTYPE, b"x") for index in range(500)])]:
        tar_of("held/%s.tar" % name, entries)
        run("gzip", "-1", "-f", path("held/%s.tar" % name))
    folders = ["/".join(["d"] * level) for level in range(1, 1000)]
    tar_of("held/deep-1000.tar", [(folder, tarfile.DIRTYPE, None) for folder in folders]
           + [(folders[-1] + "/file.txt", tarfile.REGTYPE, b"deep\n")])
    # One element past the depth limit, and nothing before it.
    tar_of("held/deep-1025.tar", [("d/" * 1024 + "file.txt", tarfile.REGTYPE, b"deep\n")])
    for depth in (1000, 1025):
        run("gzip", "-1", "-f", path("held/deep-%d.tar" % depth))


def main():
    if os.path.exists(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    make_trees()
    groups = [("formats", make_formats), ("rar", make_rar), ("streams", make_streams),
              ("rules", make_rules), ("ends", make_ends), ("hostile", make_hostile), ("names", make_names),
              ("bombs", make_bombs), ("held", make_held)]
    for group, make in groups:
        # A libarchive from elsewhere comes without its test files.
        if group == "rar" and not os.path.isdir(TEST_DATA):
            continue
        GROUP[0] = group
        make()
    copy_crashers()
    with open(path("rows.tsv"), "w", encoding="utf-8", newline="\n") as file:
        file.write("\n".join(ROWS) + "\n")
    print("%d rows in %s" % (len(ROWS), path("rows.tsv")))


main()
