"""The campaign's recordings: those given as arguments and in a list file, the
path each report is given, their report folders' names, and their pairs.
"""
import itertools
import os
import re
import shlex

from .base import TOP, Failure, printable

# A list file is read up to these sizes: a list of a million recordings fits, /dev/zero does not.
LIST_LINE_LIMIT = 64 * 1024
LIST_SIZE_LIMIT = 64 * 1024 * 1024


def _address_schemes():
    """The schemes of addresses, from the one list of them in ana/input/addresses.h."""
    with open(os.path.join(TOP, "ana", "input", "addresses.h")) as f:
        line = re.search(r"^constexpr const char \*address_schemes\[\] = \{(.*)\};$", f.read(), re.M)
    return tuple(re.findall(r'"([a-z]+)"', line[1]))


ADDRESS_SCHEMES = _address_schemes()


def is_address(path):
    """An address (root://, http://, ...: ADDRESS_SCHEMES, in any case) rather than a path of this machine."""
    scheme, sep, _ = path.partition("://")
    return bool(sep) and scheme.lower() in ADDRESS_SCHEMES


def recording_argument(path):
    """What the report is given: an address as it is, a path made absolute (the
    report and the workers start elsewhere), never otherwise changed."""
    if is_address(path) or os.path.isabs(path):
        return path
    return os.path.join(os.getcwd(), path)


def base_name(path):
    """A folder name for the recording's report: its file name without the
    usual compression and text suffixes, other characters than letters,
    digits and ._+- replaced by _."""
    if is_address(path):
        from urllib.parse import urlsplit
        path = urlsplit(path).path
    name = os.path.basename(path.rstrip("/"))
    for suffixes in ((".gz", ".zst", ".bz2", ".xz", ".lz4"), (".txt", ".dat")):
        for suffix in suffixes:
            if name.lower().endswith(suffix) and len(name) > len(suffix):
                name = name[: -len(suffix)]
                break
    name = re.sub(r"[^A-Za-z0-9._+-]", "_", name)
    return name if name.strip(".") else "recording"


class Entry:
    def __init__(self, position, path, label="", pair="", where=""):
        self.position = position  # from 1, in the order given
        self.path = path
        self.label = printable(label)  # for the tables: a byte that is not UTF-8 as \\xNN
        self.pair = printable(pair)
        self.where = where  # "list.txt:3" or "argument 2", for messages
        self.name = ""
        self.outcome = None


LIST_FORM = ('a line is PATH [LABEL [PAIR]], the fields separated by spaces or tabs, a name with spaces in '
             'quotes: "run 7.txt" 1.5 a')


def list_fields(line, where):
    """The fields of a list file's line: separated by tabs when it holds one
    (each field as it stands but for its edges' spaces: lists of earlier
    versions), else by spaces, with quotes ('...' or "...") around a name
    that holds spaces and a backslash before a quote or backslash in one."""
    if "\t" in line:
        fields = [f.strip() for f in line.split("\t")]
        fields[0] = line.split("\t")[0]  # a path as it stands
        if not fields[0]:
            raise Failure(2, f"{where}: no recording before the tab; {LIST_FORM}")
        return fields
    splitter = shlex.shlex(line, posix=True)
    splitter.whitespace_split = True
    splitter.commenters = ""
    try:
        return list(splitter)
    except ValueError as e:  # a quote not closed
        raise Failure(2, f"{where}: {str(e).lower()}; {LIST_FORM}") from None


def read_list(path):
    """The entries of a list file: one recording a line, `path`, `path label`
    or `path label pair` (list_fields); blank lines and lines starting with #
    are left out. Read as the system gives names (bytes that are not UTF-8
    kept), up to LIST_LINE_LIMIT bytes a line and LIST_SIZE_LIMIT in all."""
    entries = []
    total = 0
    try:
        with open(path, "rb") as f:
            for number in itertools.count(1):
                raw = f.readline(LIST_LINE_LIMIT + 1)
                if not raw:
                    break
                total += len(raw)
                if len(raw) > LIST_LINE_LIMIT:
                    raise Failure(2, f"{printable(path)}:{number}: a line of more than {LIST_LINE_LIMIT} bytes; "
                                     f"a list file holds a recording a line")
                if total > LIST_SIZE_LIMIT:
                    raise Failure(2, f"{printable(path)}: more than {LIST_SIZE_LIMIT // 2**20} MiB; a list file "
                                     f"holds a recording a line")
                line = raw.decode("utf-8", "surrogateescape").rstrip("\n").rstrip("\r")
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                where = f"{printable(path)}:{number}"
                if "\0" in line:
                    raise Failure(2, f"{where}: a NUL byte in the line")
                fields = list_fields(line, where)
                if len(fields) > 1 and "\t" not in line and not os.path.lexists(fields[0]) \
                        and os.path.lexists(line.strip()):
                    raise Failure(2, f"{where}: {printable(line.strip())} is a file, but its spaces separate fields "
                                     f"here: put it in quotes; {LIST_FORM}")
                if len(fields) > 3:
                    raise Failure(2, f"{where}: more than three fields ({len(fields)}); {LIST_FORM}")
                label = fields[1] if len(fields) > 1 else ""
                pair = fields[2] if len(fields) > 2 else ""
                entries.append(Entry(0, fields[0], label, pair, where))
    except OSError as e:
        raise Failure(2, f"cannot read the list {printable(path)}: {e.strerror or e}")
    return entries


def name_entries(entries):
    """Unique report folder names: the recording's base name, -2, -3 ... for repeats."""
    taken = set()
    tried = {}  # base name: the last number tried for it, so that a name repeated a million times stays quick
    for e in entries:
        name = base_name(e.path)
        n = tried.get(name, 1)
        while (name if n == 1 else f"{name}-{n}") in taken:
            n += 1
        tried[name] = n
        e.name = name if n == 1 else f"{name}-{n}"
        taken.add(e.name)


def make_pairs(entries, consecutive):
    """[(pair name, first entry, second entry)], in the order of their first entry."""
    if consecutive:
        if any(e.pair for e in entries):
            raise Failure(2, "--pairs pairs consecutive recordings: the list file must not name pairs as well")
        if len(entries) % 2:
            raise Failure(2, f"--pairs: {len(entries)} recordings cannot be paired consecutively (an odd number)")
        for i in range(0, len(entries), 2):
            entries[i].pair = entries[i + 1].pair = str(i // 2 + 1)
    groups = {}
    for e in entries:
        if e.pair:
            groups.setdefault(e.pair, []).append(e)
    for name, members in groups.items():
        if len(members) != 2:
            where = ", ".join(m.where for m in members)
            raise Failure(2, f"pair {name!r} has {len(members)} recording{'s' if len(members) != 1 else ''} "
                             f"({where}); a pair is two recordings")
    return [(name, members[0], members[1]) for name, members in groups.items()]
