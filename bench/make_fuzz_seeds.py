#!/usr/bin/python3
"""Makes the small, valid seeds that the archive fuzzer mutates, one or more
for every format the reference worker reads, with Debian's own tools (as
tests/archives/make_corpus.py does), Python for the forms no tool here
writes (warc, BSD ar, GNU sparse tar, uuencoding), and libarchive's own test
files for rar, lha and LZX cab. Every tool runs with fixed times, owners and
order, so that the seeds, and with them the fuzzer's inputs, are the same
bytes on any machine. Lists each as a row of seeds.tsv:

    group  variant  path  weight  repair  wrap

`weight` is how often the group is picked beside the others, `repair` the
header checksum the fuzzer repairs after an edit (tar, 7z, rar4, rar5, lha or
-), `wrap` gzip for a tar that is edited inside its compression and then
compressed again. Copies the regression set (tests/archives/crashers/) into
crashers/ beside it.

    make_fuzz_seeds.py OUTPUT TEST_DATA CRASHERS
"""
import binascii
import io
import os
import shutil
import struct
import subprocess
import sys
import tarfile
import time
import zipfile

OUT = os.path.abspath(sys.argv[1])
TEST_DATA = sys.argv[2]
CRASHERS = sys.argv[3]
ROWS = []
TIME = 981173106  # 2001-02-03 04:05:06 UTC
ENVIRONMENT = dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC", SOURCE_DATE_EPOCH=str(TIME))
STARTED = int(time.time()) - 2
ARCHIVE = 2  # archive parsers are where the worker's risk is; single streams go through well-worn decoders
STREAM = 1


def path(*parts):
    return os.path.join(OUT, *parts)


def run(*command, cwd=None, stdin=None):
    return subprocess.run(command, cwd=cwd or OUT, env=ENVIRONMENT, check=True, input=stdin,
                          stdout=subprocess.PIPE).stdout


def write(relative, data):
    full = path(relative)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "wb") as file:
        file.write(data)


def read(relative):
    with open(path(relative), "rb") as file:
        return file.read()


def seed(group, variant, relative, weight, repair="-", wrap="-"):
    assert os.path.getsize(path(relative)) > 0, relative
    ROWS.append("\t".join([group, variant, relative, str(weight), repair, wrap]))


def make_tree():
    """Three small files, one of them with a name outside ASCII, a folder in
    a folder and an empty one: enough for every kind of header."""
    files = {"a.txt": b"hello\n",
             "sub/b.txt": b"".join(b"line %d of a few, to compress\n" % n for n in range(12)),
             "sub/caf\u00e9.txt": "caf\u00e9\n".encode()}
    for relative, data in files.items():
        write("tree/" + relative, data)
    os.makedirs(path("tree/empty"), exist_ok=True)
    for root, folders, names in os.walk(path("tree"), topdown=False):
        for name in folders + names:
            full = os.path.join(root, name)
            os.chmod(full, 0o755 if os.path.isdir(full) else 0o644)
            os.utime(full, (TIME, TIME))
    os.chmod(path("tree"), 0o755)
    os.utime(path("tree"), (TIME, TIME))
    return sorted(files)


def names_in_tree():
    names = []
    for root, folders, files in os.walk(path("tree")):
        for name in folders + files:
            names.append(os.path.relpath(os.path.join(root, name), path("tree")))
    return sorted(names)


def make_zip(files):
    tree = path("tree")
    # Named one by one, folders too, in a fixed order: a folder's listing
    # order differs between file systems.
    for variant, options in [("stored", ["-0"]), ("deflate", ["-9"]), ("bzip2", ["-Z", "bzip2"])]:
        run("zip", "-q", "-X", *options, path("zip/%s.zip" % variant), *names_in_tree(), cwd=tree)
        seed("zip", variant, "zip/%s.zip" % variant, ARCHIVE)
    for method in ["LZMA", "PPMd"]:
        target = "zip/7z-%s.zip" % method.lower()
        run("7z", "a", "-bd", "-y", "-tzip", "-mm=" + method, "-mtc=off", path(target), *files, cwd=tree)
        seed("zip", "7z-" + method.lower(), target, ARCHIVE)
    with zipfile.ZipFile(path("zip/zip64.zip"), "w", zipfile.ZIP_DEFLATED) as archive:
        for name in files:
            info = zipfile.ZipInfo(name, date_time=(2001, 2, 3, 4, 5, 6))
            info.compress_type = zipfile.ZIP_DEFLATED
            with archive.open(info, "w", force_zip64=True) as target:
                target.write(read("tree/" + name))
    seed("zip", "zip64", "zip/zip64.zip", ARCHIVE)

    class Unseekable(io.RawIOBase):
        def __init__(self, file):
            self.file = file

        def writable(self):
            return True

        def write(self, data):
            return self.file.write(data)

    with open(path("zip/descriptors.zip"), "wb") as raw:
        with zipfile.ZipFile(Unseekable(raw), "w", zipfile.ZIP_DEFLATED) as archive:
            for name in files:
                archive.writestr(zipfile.ZipInfo(name, date_time=(2001, 2, 3, 4, 5, 6)), read("tree/" + name),
                                 zipfile.ZIP_DEFLATED)
    seed("zip", "descriptors", "zip/descriptors.zip", ARCHIVE)


def make_7z():
    # Most with the header left uncompressed, so that an edit of it, with its
    # CRC repaired, reaches the header parser.
    for variant, options in [("lzma", ["-m0=LZMA", "-mhc=off"]), ("lzma2", ["-m0=LZMA2", "-mhc=off"]),
                             ("ppmd", ["-m0=PPMd", "-mhc=off"]), ("bzip2", ["-m0=BZip2", "-mhc=off"]),
                             ("deflate", ["-m0=Deflate", "-mhc=off"]), ("copy", ["-m0=Copy", "-mhc=off"]),
                             ("bcj2", ["-mf=BCJ2", "-m0=LZMA", "-mhc=off"]),
                             ("not-solid", ["-ms=off", "-mhc=off"]), ("packed-header", [])]:
        target = "7z/%s.7z" % variant
        run("7z", "a", "-bd", "-y", "-t7z", "-mtc=off", "-mta=off", *options, path(target), ".", cwd=path("tree"))
        seed("7z", variant, target, ARCHIVE, "7z")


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
    write(target, bytes(data))


def rar4_without_links(data):
    """The blocks of a rar 4 archive less its Unix symbolic links."""
    kept = bytearray(data[:7])
    at = 7
    while at + 7 <= len(data):
        kind, flags, size = struct.unpack_from("<BHH", data, at + 2)
        added = 0
        if kind in (0x74, 0x7A) or flags & 0x8000:
            added = struct.unpack_from("<I", data, at + 7)[0]
        if kind in (0x74, 0x7A) and flags & 0x100:
            added += struct.unpack_from("<I", data, at + 32)[0] << 32
        link = kind == 0x74 and data[at + 15] == 3 and struct.unpack_from("<I", data, at + 28)[0] & 0o170000 == 0o120000
        if not link:
            kept += data[at:at + size + added]
        at += size + added
    return bytes(kept + data[at:])


def lha_without_links(data):
    """The entries of an lha archive less its symbolic links, which are
    empty entries named "link|target"."""
    kept = bytearray()
    at = 0
    while at + 22 <= len(data) and data[at + 2:at + 3] == b"-":
        level = data[at + 20]
        if level in (0, 1):
            header = data[at] + 2
        elif level == 2:
            header = struct.unpack_from("<H", data, at)[0]
        else:
            break
        packed, original = struct.unpack_from("<II", data, at + 7)
        entry = data[at:at + header + packed]
        if not (original == 0 and b"|" in entry):
            kept += entry
        at += header + packed
    return bytes(kept + data[at:])


def extracts_cleanly(relative):
    """Debian's bsdtar, on the same libarchive, takes every entry."""
    folder = path("check")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    result = subprocess.run(["bsdtar", "-x", "-f", path(relative), "-C", folder], env=ENVIRONMENT,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    links = any(os.path.islink(os.path.join(root, name)) for root, folders, names in os.walk(folder)
                for name in folders + names)
    shutil.rmtree(folder)
    return result.returncode == 0 and not links


def make_from_test_data():
    """No free tool writes rar, lha or LZX cab: libarchive's own small test
    files, with their symbolic links taken out (a link fails the request
    before the entries behind it are read) and one seed of each kept whole."""
    sets = [("rar4", ".rar", "rar4", rar4_without_links, ["rar", "rar_unicode", "rar_windows", "rar_subblock",
                                                         "rar_noeof", "rar_compress_normal",
                                                         "rar_ppmd_use_after_free"]),
            ("rar5", ".rar", "rar5", None, ["rar5_stored", "rar5_compressed", "rar5_solid", "rar5_multiple_files",
                                            "rar5_blake2", "rar5_fileattr", "rar5_hardlink", "rar5_win32"]),
            ("lha", ".lzh", "lha", lha_without_links, ["lha_lh0", "lha_lh6", "lha_lh7", "lha_header0",
                                                       "lha_header1", "lha_header2", "lha_header3"]),
            ("cab", ".cab", "-", None, ["cab_1", "cab_2", "cab_3"])]
    kept_whole = ["rar", "lha_lh0"]
    for group, suffix, repair, without_links, names in sets:
        for name in names:
            source = "test_read_format_" + name + suffix
            if not os.path.exists(os.path.join(TEST_DATA, source + ".uu")):
                continue
            target = "%s/%s%s" % (group, name, suffix)
            uudecode(source, target)
            whole = read(target)
            trimmed = without_links(whole) if without_links else whole
            if trimmed != whole:
                if name in kept_whole:
                    write("%s/%s-links%s" % (group, name, suffix), whole)
                    seed(group, name + "-links", "%s/%s-links%s" % (group, name, suffix), ARCHIVE, repair)
                write(target, trimmed)
                if not extracts_cleanly(target):
                    write(target, whole)
            seed(group, name, target, ARCHIVE, repair)


def gnu_sparse_tar():
    """GNU tar finds holes through the file system, which differs between
    machines: an old-GNU sparse header ('S') written by hand instead, one
    file of 64 KiB with data at its start and at its end."""
    header = bytearray(512)
    regions = [(0, b"data at the start\n"), (65536 - 16, b"data at the end\n")]
    stored = b"".join(data for _, data in regions)

    def octal(at, width, value):
        header[at:at + width] = (b"%0*o" % (width - 1, value)) + b"\0"

    header[0:9] = b"holes.bin"
    octal(100, 8, 0o644)
    octal(108, 8, 0)
    octal(116, 8, 0)
    octal(124, 12, len(stored))
    octal(136, 12, TIME)
    header[156] = ord("S")
    header[257:265] = b"ustar  \0"
    for index, (offset, data) in enumerate(regions):
        at = 386 + index * 24
        octal(at, 12, offset)
        octal(at + 12, 12, len(data))
    octal(483, 12, 65536)
    header[148:156] = b" " * 8
    header[148:156] = b"%06o\0 " % sum(header)
    body = stored + bytes(-len(stored) % 512)
    return bytes(header) + body + bytes(1024)


def make_tar():
    common = ["--owner=0", "--group=0", "--numeric-owner", "--mtime=@%d" % TIME, "--sort=name"]
    for form in ["ustar", "pax", "gnu", "v7", "oldgnu"]:
        options = list(common)
        if form == "pax":
            options.append("--pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime")
        target = "tar/%s.tar" % form
        run("tar", "--format=" + form, "--blocking-factor=1", *options, "-cf", path(target), "-C", path("tree"), ".")
        seed("tar", form, target, ARCHIVE, "tar")
        seed("tar-in-gzip", form, target, ARCHIVE, "tar", "gzip")
    write("tar/sparse.tar", gnu_sparse_tar())
    seed("tar", "sparse", "tar/sparse.tar", ARCHIVE, "tar")
    seed("tar-in-gzip", "sparse", "tar/sparse.tar", ARCHIVE, "tar", "gzip")
    tar = read("tar/ustar.tar")
    for suffix, command in [("gz", ["gzip", "-n", "-9", "-c"]), ("bz2", ["bzip2", "-9", "-c"]),
                            ("xz", ["xz", "-T1", "-c"]), ("lzma", ["xz", "--format=lzma", "-c"]),
                            ("zst", ["zstd", "-q", "-T1", "-c"]), ("lz4", ["lz4", "-q", "-c"]),
                            ("lz", ["lzip", "-c"]), ("Z", ["compress", "-c"])]:
        write("tar/ustar.tar." + suffix, run(*command, stdin=tar))
        seed("tar." + suffix, "ustar", "tar/ustar.tar." + suffix, STREAM)
    write("tar/ustar.tar.uu", b"begin 644 ustar.tar\n"
          + b"".join(binascii.b2a_uu(tar[at:at + 45]) for at in range(0, len(tar), 45)) + b"`\nend\n")
    seed("tar.uu", "ustar", "tar/ustar.tar.uu", STREAM)


def make_cpio():
    names = b"".join(name.encode() + b"\n" for name in ["."] + names_in_tree())
    for form in ["newc", "odc", "bin", "crc"]:
        data = run("cpio", "--quiet", "-o", "-H", form, "--reproducible", "-R", "0:0", cwd=path("tree"), stdin=names)
        write("cpio/%s.cpio" % form, data)
        seed("cpio", form, "cpio/%s.cpio" % form, ARCHIVE)


def pin_iso_times(data, since, until):
    """genisoimage stamps its volume and root folder with the time it runs,
    and Rock Ridge adds each file's change time: the same fixed time instead."""
    data = bytearray(data)
    fixed = time.gmtime(TIME)
    fixed_text = time.strftime("%Y%m%d%H%M%S", fixed).encode() + b"00"
    fixed_binary = bytes([fixed.tm_year - 1900, fixed.tm_mon, fixed.tm_mday, fixed.tm_hour, fixed.tm_min,
                          fixed.tm_sec])
    for moment in range(since, until + 1):
        when = time.gmtime(moment)
        text = time.strftime("%Y%m%d%H%M%S", when).encode() + b"00"
        binary = bytes([when.tm_year - 1900, when.tm_mon, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec])
        data = bytearray(data.replace(text, fixed_text).replace(binary, fixed_binary))
    return bytes(data)


def make_iso():
    for variant, options in [("joliet-rock-ridge", ["-J", "-R"]), ("plain", [])]:
        target = "iso/%s.iso" % variant
        run("genisoimage", "-quiet", "-no-pad", *options, "-o", path(target), path("tree"))
        write(target, pin_iso_times(read(target), STARTED, int(time.time()) + 2))
        seed("iso", variant, target, ARCHIVE)


def make_cab(files):
    for variant, options in [("stored", []), ("mszip", ["-z"])]:
        target = "cab/%s.cab" % variant
        run("gcab", "-c", *options, path(target), *files, cwd=path("tree"))
        seed("cab", variant, target, ARCHIVE)


def bsd_ar(members):
    data = b"!<arch>\n"
    for name, payload in members:
        encoded = name.encode()
        body = encoded + payload
        data += b"#1/%-13d%-12d%-6d%-6d%-8o%-10d`\n" % (len(encoded), TIME, 0, 0, 0o644, len(body))
        data += body + (b"\n" if len(body) % 2 else b"")
    return data


def make_ar():
    members = [("a.txt", read("tree/a.txt")), ("b.txt", read("tree/sub/b.txt"))]
    os.makedirs(path("ar/work"), exist_ok=True)
    for name, data in members + [("a-member-with-a-long-name.txt", b"long\n")]:
        write("ar/work/" + name, data)
    run("ar", "rcD", path("ar/short.a"), "a.txt", "b.txt", cwd=path("ar/work"))
    seed("ar", "gnu", "ar/short.a", ARCHIVE)
    run("ar", "rcD", path("ar/long.a"), "a.txt", "a-member-with-a-long-name.txt", cwd=path("ar/work"))
    seed("ar", "gnu-long-names", "ar/long.a", ARCHIVE)
    shutil.rmtree(path("ar/work"))
    write("ar/bsd.a", bsd_ar(members + [("a-member-with-a-long-name.txt", b"long\n")]))
    seed("ar", "bsd", "ar/bsd.a", ARCHIVE)


def warc_record(kind, uri, payload):
    fields = [b"WARC/1.0", b"WARC-Type: " + kind, b"WARC-Date: 2001-02-03T04:05:06Z",
              b"WARC-Record-ID: <urn:uuid:00000000-0000-0000-0000-%012d>" % len(ROWS)]
    if uri:
        fields.append(b"WARC-Target-URI: " + uri)
    fields += [b"Content-Type: application/octet-stream", b"Content-Length: %d" % len(payload)]
    return b"\r\n".join(fields) + b"\r\n\r\n" + payload + b"\r\n\r\n"


def make_warc():
    data = warc_record(b"warcinfo", None, b"software: make_fuzz_seeds\r\n")
    # libarchive names a record by its URI past the scheme (and an http or
    # ftp URI's host too).
    data += warc_record(b"resource", b"file://a.txt", read("tree/a.txt"))
    data += warc_record(b"response", b"http://example.com/sub/b.txt", read("tree/sub/b.txt"))
    write("warc/resources.warc", data)
    seed("warc", "resources", "warc/resources.warc", ARCHIVE)


def make_streams():
    notes = b"".join(b"note %d: a line of text to compress, and then some\n" % n for n in range(40))
    write("streams/notes.txt", notes)
    for group, suffix, command in [("gzip", "gz", ["gzip", "-n", "-9", "-c"]), ("bzip2", "bz2", ["bzip2", "-c"]),
                                   ("xz", "xz", ["xz", "-T1", "-c"]), ("lzma", "lzma", ["xz", "--format=lzma", "-c"]),
                                   ("zstd", "zst", ["zstd", "-q", "-T1", "-c"]), ("lz4", "lz4", ["lz4", "-q", "-c"]),
                                   ("lz4-legacy", "lz4", ["lz4", "-q", "-l", "-c"]), ("lzip", "lz", ["lzip", "-c"]),
                                   ("compress", "Z", ["compress", "-c"])]:
        target = "streams/%s/notes.txt.%s" % (group, suffix)
        write(target, run(*command, stdin=notes))
        seed(group, "notes", target, STREAM)
    # Two members, where the format lets them follow each other.
    write("streams/gzip/two.txt.gz", run("gzip", "-n", "-c", stdin=b"first\n") + run("gzip", "-n", "-c",
                                                                                     stdin=b"second\n"))
    seed("gzip", "two-members", "streams/gzip/two.txt.gz", STREAM)
    write("streams/xz/two.txt.xz", run("xz", "-c", stdin=b"first\n") + run("xz", "-c", stdin=b"second\n"))
    seed("xz", "two-members", "streams/xz/two.txt.xz", STREAM)
    os.remove(path("streams/notes.txt"))


def copy_crashers():
    os.makedirs(path("crashers"), exist_ok=True)
    if os.path.isdir(CRASHERS):
        for name in sorted(os.listdir(CRASHERS)):
            shutil.copyfile(os.path.join(CRASHERS, name), path("crashers", name))


def main():
    if os.path.exists(OUT):
        shutil.rmtree(OUT)
    os.makedirs(OUT)
    for folder in ["zip", "7z", "rar4", "rar5", "lha", "cab", "tar", "cpio", "iso", "ar", "warc"]:
        os.makedirs(path(folder))
    files = make_tree()
    make_zip(files)
    make_7z()
    make_from_test_data()
    make_tar()
    make_cpio()
    make_iso()
    make_cab(files)
    make_ar()
    make_warc()
    make_streams()
    shutil.rmtree(path("tree"))
    copy_crashers()
    with open(path("seeds.tsv"), "w", encoding="utf-8", newline="\n") as file:
        file.write("\n".join(ROWS) + "\n")
    print("%d seeds in %s" % (len(ROWS), path("seeds.tsv")))


main()
