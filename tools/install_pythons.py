"""Installs the CPython interpreters this machine lacks into a cache outside
the clone, from Debian's archive:

    python tools/install_pythons.py CACHE [NAME...]

- free-threaded builds (3.13t, 3.14t, 3.15t): built with --disable-gil from
  the upstream tarball of the newest source package of that version whose
  files the archive still serves (no PGO or LTO: a test interpreter, built
  in minutes);
- 3.14 and 3.15: the binary packages of the newest suite that has them, with
  what they depend on (the newer C library included) unpacked into a folder
  of their own; the interpreter is pointed at that folder's loader and
  libraries, so that it runs beside the machine's older C library.

The archive is the Debian mirror the machine's apt sources name
(/etc/apt/sources.list, sources.list.d/*.list and *.sources): the first of
their main archives that serves one of the suites looked in.

Whatever is already in CACHE and runs is kept as it is, without a look at
the network, and what could not be had is not looked for again for a day.  What cannot be had is said on one line on stderr; that alone
is no failure.  Each interpreter lands in CACHE/NAME (NAME: 3.13t, 3.14...)
and CACHE/NAME/python runs it; tools/pythons lists those.  NAMEs given
install only those.
"""

import hashlib
import lzma
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.error
import urllib.request

# The Debian archive is the one this machine's apt sources name (its mirror),
# read from APT_SOURCES.
APT_SOURCES = pathlib.Path("/etc/apt")
# Newest first: the unstable suite's files are dropped as soon as newer ones
# replace them, so an older suite's may be all that is served.
SUITES = ["sid", "forky", "trixie", "experimental"]
FREE_THREADED = ["3.13", "3.14", "3.15"]
DEBIAN_BINARIES = ["3.14", "3.15"]
# Packages the interpreters' Depends name that a private copy does not need:
# package-manager machinery, data the machine has, and the C library's
# headers (our extensions are compiled against the machine's own).
NOT_NEEDED = {"debconf", "libc-dev-bin", "libc6-dev", "linux-libc-dev", "tzdata",
              "ca-certificates", "netbase", "openssl", "media-types", "readline-common",
              "libexpat1-dev", "zlib1g-dev", "libc-gconv-modules-extra",
              "openssl-provider-legacy"}
# The headers a build of CPython needs for what pip and the suite use (ssl,
# zlib, ctypes, lzma, bz2, sqlite3, uuid, readline), with the Debian
# packages that have them.
BUILD_HEADERS = {
    "openssl/ssl.h": "libssl-dev", "zlib.h": "zlib1g-dev", "ffi.h": "libffi-dev",
    "lzma.h": "liblzma-dev", "bzlib.h": "libbz2-dev", "sqlite3.h": "libsqlite3-dev",
    "uuid/uuid.h": "uuid-dev", "readline/readline.h": "libreadline-dev",
    "ncurses.h": "libncurses-dev",
}
# What an interpreter must import to make a virtual environment, run pip
# and the suite.
MULTIARCH = {"amd64": "x86_64-linux-gnu", "arm64": "aarch64-linux-gnu"}
MUST_IMPORT = "import ssl, zlib, ctypes, lzma, bz2, sqlite3, venv, ensurepip, _testcapi"

missing = []  # (name, reason)


def log(msg):
    print(f"install_pythons: {msg}", file=sys.stderr, flush=True)


def fetch(url, dest=None):
    """The body of url (or writes it to dest); raises OSError with the status."""
    for attempt in range(3):
        try:
            with urllib.request.urlopen(url, timeout=60) as r:
                if dest is None:
                    return r.read()
                tmp = pathlib.Path(f"{dest}.part")
                with open(tmp, "wb") as f:
                    shutil.copyfileobj(r, f, 1 << 20)
                tmp.rename(dest)
                return dest
        except urllib.error.HTTPError as e:
            raise OSError(f"{url}: HTTP {e.code}") from None
        except (urllib.error.URLError, TimeoutError, ConnectionError) as e:
            if attempt == 2:
                raise OSError(f"{url}: {e}") from None
            time.sleep(2 * (attempt + 1))


def exists(url):
    req = urllib.request.Request(url, method="HEAD")
    try:
        with urllib.request.urlopen(req, timeout=30):
            return True
    except urllib.error.HTTPError:
        return False


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def works(python, free_threaded):
    check = MUST_IMPORT
    if free_threaded:
        check += "; import sys; sys.exit(sys._is_gil_enabled())"
    env = dict(os.environ, PYTHON_GIL="0") if free_threaded else None
    try:
        subprocess.run([str(python), "-c", check], check=True, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        return True
    except (OSError, subprocess.SubprocessError):
        return False


# ---- the archive, from the machine's apt sources -----------------------------

def apt_sources(root=APT_SOURCES):
    """(URI, suites, components) of every enabled deb and deb-src entry in
    root's sources.list, sources.list.d/*.list (one line an entry) and
    sources.list.d/*.sources (deb822 stanzas), in apt's order."""
    entries = []
    lists = [root / "sources.list"] + sorted((root / "sources.list.d").glob("*.list"))
    for path in lists:
        if not path.is_file():
            continue
        for line in path.read_text(errors="replace").splitlines():
            line = re.sub(r"\[[^\]]*\]", " ", line.split("#", 1)[0]).split()
            if len(line) >= 3 and line[0] in ("deb", "deb-src"):
                entries.append((line[1], [line[2]], line[3:]))
    for path in sorted((root / "sources.list.d").glob("*.sources")):
        if not path.is_file():
            continue
        text = "\n".join(l for l in path.read_text(errors="replace").splitlines()
                         if not l.lstrip().startswith("#"))
        for block in re.split(r"\n\s*\n", text):
            fields = {}
            for m in re.finditer(r"^([\w-]+):[ \t]*(.*(?:\n[ \t]+.*)*)", block, re.M):
                fields[m.group(1).lower()] = m.group(2).split()
            if fields.get("enabled", ["yes"])[0].lower() == "no":
                continue
            if not {"deb", "deb-src"} & set(fields.get("types", [])):
                continue
            for uri in fields.get("uris", []):
                entries.append((uri, fields.get("suites", []), fields.get("components", [])))
    return entries


def debian_archive(root=APT_SOURCES, suites=SUITES, serves=None):
    """The first main archive of the apt sources that serves one of
    `suites` (its dists/SUITE/Release is there); raises LookupError."""
    serves = serves or (lambda uri: any(exists(f"{uri}/dists/{s}/Release") for s in suites))
    tried = []
    for uri, _, components in apt_sources(root):
        uri = uri.rstrip("/")
        if "main" not in components or uri in tried or not uri.startswith(("http:", "https:")):
            continue
        tried.append(uri)
        try:
            if serves(uri):
                return uri
        except OSError:
            continue
    if not tried:
        raise LookupError(f"the apt sources in {root} name no archive with a main component "
                          "(sources.list, sources.list.d/*.list or *.sources)")
    raise LookupError(f"none of the archives the apt sources in {root} name serves "
                      f"{', '.join(suites)}: {', '.join(tried)}")


# ---- Debian's indexes ------------------------------------------------------

def stanzas(text):
    for block in text.split("\n\n"):
        fields = {}
        for m in re.finditer(r"^([\w-]+): ?(.*(?:\n[ \t].*)*)", block, re.M):
            fields[m.group(1)] = m.group(2)
        if "Package" in fields:
            yield fields


def version_key(v):
    """Orders Debian versions of one package well enough for CPython's
    (epochs aside): numbers as numbers, ~ before anything."""
    v = v.split(":", 1)[-1]
    return [(0, int(p)) if p.isdigit() else (-1 if p == "~" else 1, p)
            for p in re.findall(r"\d+|~|[^\d~]+", v)]


class Index:
    def __init__(self, cache, archive):
        self.archive = archive
        self.dir = cache / "index"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                   text=True, check=True).stdout.strip()
        self._loaded = {}

    def _get(self, suite, what):
        path = self.dir / f"{suite}-{what.replace('/', '-')}"
        # A day old is new enough; the archive changes its files daily.
        if not path.exists() or time.time() - path.stat().st_mtime > 86400:
            fetch(f"{self.archive}/dists/{suite}/main/{what}.xz", f"{path}.xz")
            path.write_bytes(lzma.decompress(pathlib.Path(f"{path}.xz").read_bytes()))
            pathlib.Path(f"{path}.xz").unlink()
        return path.read_text(errors="replace")

    def sources(self, suite):
        key = (suite, "src")
        if key not in self._loaded:
            self._loaded[key] = list(stanzas(self._get(suite, "source/Sources")))
        return self._loaded[key]

    def packages(self, suite):
        key = (suite, "bin")
        if key not in self._loaded:
            self._loaded[key] = {p["Package"]: p for p in
                                 stanzas(self._get(suite, f"binary-{self.arch}/Packages"))}
        return self._loaded[key]


# ---- free-threaded builds from the source package ----------------------------

def newest_source(index, version):
    """(orig tarball URL, Debian version) of the newest pythonX.Y source
    package whose tarball the archive serves; raises LookupError saying why."""
    found = []
    for suite in SUITES:
        try:
            entries = index.sources(suite)
        except OSError:
            continue
        for s in entries:
            if s["Package"] != f"python{version}":
                continue
            for line in s.get("Files", "").splitlines():
                parts = line.split()
                if len(parts) == 3 and re.search(r"\.orig\.tar\.(xz|gz)$", parts[2]):
                    found.append((s["Version"], f"{index.archive}/{s['Directory']}/{parts[2]}"))
    if not found:
        raise LookupError(f"no python{version} source package in {', '.join(SUITES)}")
    tried = []
    for ver, url in sorted(set(found), key=lambda f: version_key(f[0]), reverse=True):
        if exists(url):
            return url, ver
        tried.append(ver)
    raise LookupError(f"the archive serves no file of python{version} {', '.join(tried)} "
                      "(its indexes name them)")


def build_headers():
    roots = [pathlib.Path("/usr/include")]
    multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True)
    if multiarch.returncode == 0 and multiarch.stdout.strip():
        roots.append(roots[0] / multiarch.stdout.strip())
    lacking = sorted({pkg for h, pkg in BUILD_HEADERS.items()
                      if not any((r / h).exists() for r in roots)})
    if not lacking:
        return
    if os.geteuid() != 0:
        raise LookupError(f"building CPython needs {' '.join(lacking)} (apt-get install)")
    log(f"installing {' '.join(lacking)} to build CPython")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    quiet = {"stdout": subprocess.DEVNULL, "env": env}
    if subprocess.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", *lacking],
                      **quiet).returncode != 0:
        run(["apt-get", "update", "-q"], **quiet)
        run(["apt-get", "install", "-y", "-q", "--no-install-recommends", *lacking], **quiet)


def install_free_threaded(cache, index, version):
    name = f"{version}t"
    prefix = cache / name
    url, debver = newest_source(index, version)
    build_headers()
    tarball = cache / "downloads" / url.rsplit("/", 1)[1]
    tarball.parent.mkdir(parents=True, exist_ok=True)
    if not tarball.exists():
        log(f"{name}: {url}")
        fetch(url, tarball)
    shutil.rmtree(prefix, ignore_errors=True)
    jobs = str(len(os.sched_getaffinity(0)))
    with tempfile.TemporaryDirectory(dir=cache, prefix=f"build-{name}.") as tmp:
        with tarfile.open(tarball) as tar:
            tar.extractall(tmp, filter="data")
        (src,) = pathlib.Path(tmp).iterdir()
        logfile = cache / f"build-{name}.log"
        log(f"{name}: building CPython {debver} (Debian's source package) with --disable-gil "
            f"on {jobs} cores, log in {logfile}")
        started = time.monotonic()
        with open(logfile, "w") as out:
            try:
                for cmd in (["./configure", f"--prefix={prefix}", "--disable-gil",
                             "--with-ensurepip=install"],
                            ["make", f"-j{jobs}"],
                            ["make", f"-j{jobs}", "install"]):
                    run(cmd, cwd=src, stdout=out, stderr=subprocess.STDOUT)
            except subprocess.CalledProcessError as e:
                raise LookupError(f"{' '.join(e.cmd)} failed (see {logfile})") from None
        log(f"{name}: built and installed in {time.monotonic() - started:.0f} s")
    python = prefix / "bin" / f"python{version}t"
    return python


# ---- Debian's binary packages beside a private C library --------------------

def closure(packages, roots):
    provides = {}
    for n, p in packages.items():
        for item in p.get("Provides", "").split(","):
            item = item.strip().split(" ")[0]
            if item:
                provides.setdefault(item, n)
    seen, todo = [], list(roots)
    while todo:
        n = todo.pop()
        n = n if n in packages else provides.get(n, n)
        if n in seen or n in NOT_NEEDED:
            continue
        if n not in packages:
            raise LookupError(f"{n} is not in the index")
        seen.append(n)
        for field in ("Pre-Depends", "Depends"):
            for alt in packages[n].get(field, "").split(","):
                first = alt.split("|")[0].strip()
                if first:
                    todo.append(first.split(" ")[0].split(":")[0])
    return seen


def patchelf(cache):
    found = shutil.which("patchelf")
    if found:
        return found
    tools = cache / "tools"
    if not (tools / "bin" / "patchelf").exists():
        run([sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
             "--root-user-action=ignore", "--target", str(tools), "patchelf"],
            stdout=subprocess.DEVNULL)
    return str(tools / "bin" / "patchelf")


def install_debian(cache, index, version):
    top = cache / version
    for suite in SUITES:
        try:
            packages = index.packages(suite)
        except OSError:
            continue
        main = packages.get(f"python{version}")
        if main and exists(f"{index.archive}/{main['Filename']}"):
            break
    else:
        raise LookupError(f"no suite's python{version} package is served")
    names = closure(packages, [f"python{version}", f"python{version}-dev",
                               f"python{version}-venv"])
    log(f"{version}: {len(names)} packages of {suite} ({main['Version']})")
    debs = cache / "downloads"
    debs.mkdir(parents=True, exist_ok=True)
    shutil.rmtree(top, ignore_errors=True)
    root = top / "root"
    root.mkdir(parents=True)
    for n in sorted(names):
        p = packages[n]
        deb = debs / p["Filename"].rsplit("/", 1)[1]
        if not deb.exists() or hashlib.sha256(deb.read_bytes()).hexdigest() != p["SHA256"]:
            fetch(f"{index.archive}/{p['Filename']}", deb)
            if hashlib.sha256(deb.read_bytes()).hexdigest() != p["SHA256"]:
                deb.unlink()
                raise LookupError(f"{deb.name} does not match the index's checksum")
        run(["dpkg-deb", "-x", str(deb), str(root)])
    multiarch = MULTIARCH[index.arch]
    libdirs = [d for d in (root / "usr" / "lib" / multiarch, root / "lib" / multiarch) if d.is_dir()]
    loaders = [f for d in libdirs for f in d.glob("ld-linux*.so.*")]
    if not loaders:
        raise LookupError(f"libc6 of {suite} has no loader under {root}")
    python = root / "usr" / "bin" / f"python{version}"
    # The interpreter starts with the private loader, and it and every
    # module it loads (an RPATH, unlike a RUNPATH, holds for the libraries
    # the interpreter's extension modules need too) find the private
    # libraries first and the machine's after them.
    run([patchelf(cache), "--set-interpreter", str(loaders[0]), "--force-rpath",
         "--set-rpath", ":".join(map(str, libdirs)), str(python)])
    # Debian's pyconfig.h includes the multiarch one by a path relative to
    # the system's include folder, which is not this one: put the file itself
    # in its place, so that the headers stand alone.
    include = root / "usr" / "include" / f"python{version}"
    arch_config = root / "usr" / "include" / multiarch / f"python{version}" / "pyconfig.h"
    if arch_config.exists():
        shutil.copyfile(arch_config, include / "pyconfig.h")
    # Debian's ensurepip takes pip's wheel from the folder the build named
    # (/usr/share/python-wheels), which here lies under the private root:
    # the machine's own folder holds the wheel of its older pip.
    ensurepip = root / "usr" / "lib" / f"python{version}" / "ensurepip" / "__init__.py"
    text = ensurepip.read_text()
    wheels = root / "usr" / "share" / "python-wheels"
    lookup = "_pkg_dir = sysconfig.get_config_var('WHEEL_PKG_DIR')"
    if lookup not in text:
        raise LookupError(f"{ensurepip} does not take its wheels from WHEEL_PKG_DIR")
    ensurepip.write_text(text.replace(lookup, f"_pkg_dir = {str(wheels)!r}"))
    return python


def main(cache, only=()):
    cache = pathlib.Path(cache).resolve()
    cache.mkdir(parents=True, exist_ok=True)
    index = None
    wanted = [(f"{v}t", v, install_free_threaded, True) for v in FREE_THREADED]
    wanted += [(v, v, install_debian, False) for v in DEBIAN_BINARIES]
    for name, version, install, free_threaded in wanted:
        if only and name not in only:
            continue
        link = cache / name / "python"
        if link.exists() and works(link, free_threaded):
            continue
        # What could not be had is looked for again after a day (when the
        # archive has changed), not on every run.
        lacking = cache / f"{name}.missing"
        if lacking.exists() and time.time() - lacking.stat().st_mtime < 86400:
            missing.append((name, lacking.read_text().strip()))
            continue
        try:
            index = index or Index(cache, debian_archive())
            python = install(cache, index, version)
            link = cache / name / "python"
            link.unlink(missing_ok=True)
            link.symlink_to(python)
            if not works(link, free_threaded):
                raise LookupError(f"{python} does not run or cannot import what the suite needs"
                                  f" ({MUST_IMPORT})")
            with tempfile.TemporaryDirectory(dir=cache) as tmp:
                made = subprocess.run([str(link), "-m", "venv", tmp], capture_output=True, text=True)
                if made.returncode != 0 or subprocess.run(
                        [f"{tmp}/bin/python", "-m", "pip", "--version"],
                        capture_output=True).returncode != 0:
                    raise LookupError(f"{python} makes no virtual environment with pip: "
                                      f"{made.stderr.strip()[-300:]}")
            log(f"{name}: {python}")
        except (LookupError, OSError, subprocess.CalledProcessError) as e:
            shutil.rmtree(cache / name, ignore_errors=True)
            missing.append((name, str(e)))
            lacking.write_text(f"{e}\n")
    if missing:
        log("could not get " + "; ".join(f"{n}: {why}" for n, why in missing))
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2:]))
