"""Checks an installed wheel against the sdist it was built from:

    python tools/check_wheel.py WHEEL SDIST

run with the interpreter of the virtual environment that installed WHEEL,
from a folder that holds no velkor sources.  The wheel must hold every
extension module, Python file and stub of the sdist's package and py.typed,
and nothing else beside its metadata (no C++ sources, build trees or test
data) but the example that python -m velkor example runs: the sdist's
examples/gate_capture.py as velkor/_gate_capture.py and its sample capture,
examples/data, as velkor/sample, byte for byte and under SAMPLE_LIMIT bytes;
what is imported must come from the installed files; and the version
in pyproject.toml must be the one the file names, the wheel's METADATA, `pip
show` and importlib.metadata report.  Exits non-zero with one line a fault.
"""

import email.parser
import importlib
import importlib.metadata
import pathlib
import re
import subprocess
import sys
import sysconfig
import tarfile
import tomllib
import zipfile

faults = []

# The sample capture is there to run the example from a wheel, not to test
# with: it stays small (81 KB, with the script 45 KB of the 532 KB 3.12 wheel
# once zipped).
SAMPLE_LIMIT = 128 * 1024


def check(ok, message):
    if not ok:
        faults.append(message)
    return ok


def main(wheel_path, sdist_path):
    wheel_path, sdist_path = pathlib.Path(wheel_path), pathlib.Path(sdist_path)
    with tarfile.open(sdist_path) as tar:
        top = tar.getnames()[0].split("/")[0]
        project = tomllib.load(tar.extractfile(f"{top}/pyproject.toml"))["project"]
        package = sorted(n[len(f"{top}/src/"):] for n in tar.getnames()
                         if n.startswith(f"{top}/src/velkor/") and tar.getmember(n).isfile())
        # The example and its sample, which the build installs into the
        # package: wheel name -> the sdist's bytes.
        script, data = f"{top}/examples/gate_capture.py", f"{top}/examples/data/"
        carried = {"velkor/_gate_capture.py": tar.extractfile(script).read()}
        for n in tar.getnames():
            if n.startswith(data) and tar.getmember(n).isfile():
                carried[f"velkor/sample/{n[len(data):]}"] = tar.extractfile(n).read()
    name, version = project["name"], project["version"]
    ext = sysconfig.get_config_var("EXT_SUFFIX")
    modules = [pathlib.PurePosixPath(p).stem for p in package if p.endswith(".cpp")]
    check(modules, "the sdist holds no extension module sources")

    # ---- the files -------------------------------------------------------
    expected = {p for p in package if not p.endswith((".cpp", ".hpp"))}
    expected |= {f"velkor/{m}{ext}" for m in modules}
    expected.add("velkor/_version.py")  # written by the build from pyproject.toml
    expected |= set(carried)
    dist_info = f"{name}-{version}.dist-info"
    metadata_files = {f"{dist_info}/{f}" for f in ("METADATA", "WHEEL", "RECORD", "licenses/LICENSE")}
    with zipfile.ZipFile(wheel_path) as zf:
        names = {n for n in zf.namelist() if not n.endswith("/")}
        wheel_metadata = zf.read(f"{dist_info}/METADATA").decode()
        wheel_info = zf.read(f"{dist_info}/WHEEL").decode()
        for n, data in carried.items():
            if n in names:
                check(zf.read(n) == data, f"the wheel's {n} is not the sdist's file")
    sample = sum(len(data) for n, data in carried.items() if n.startswith("velkor/sample/"))
    check(sample, "the sdist holds no sample capture (examples/data)")
    check(sample <= SAMPLE_LIMIT, f"the sample capture is {sample} bytes, over {SAMPLE_LIMIT}")
    for missing in sorted(expected - names):
        check(False, f"the wheel lacks {missing}")
    for m in modules:
        check(f"velkor/{m}.pyi" in names, f"no stub for velkor.{m}")
    check("velkor/py.typed" in names, "no py.typed marker")
    # Libraries auditwheel copies in would sit in velkor.libs/.
    extra = sorted(n for n in names - expected - metadata_files if not n.startswith("velkor.libs/"))
    for n in extra:
        kind = ("a C++ source" if re.search(r"\.(c|cc|cpp|h|hpp)$", n)
                else "build output" if re.search(r"CMake|\.o$|\.ninja|/build/", n)
                else "test data" if re.search(r"(^|/)(tests?|data)/", n)
                else "an unexpected file")
        check(False, f"the wheel holds {kind}: {n}")

    # ---- the tags --------------------------------------------------------
    # name-version-python-abi-platform.whl
    _, file_version, py_tag, abi_tag, plat_tag = wheel_path.stem.split("-")
    here_tag = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    # A free-threaded build's modules have an ABI of their own (cp313t).
    here_abi = here_tag + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
    check((py_tag, abi_tag) == (here_tag, here_abi),
          f"wheel tags {py_tag}-{abi_tag}, interpreter {here_tag}-{here_abi}")
    check(plat_tag.startswith("manylinux_"), f"platform tag {plat_tag} is not a manylinux one")
    info = email.parser.Parser().parsestr(wheel_info)
    check(info["Root-Is-Purelib"] == "false", "WHEEL says the wheel is pure Python")
    tags = set(info.get_all("Tag") or ())
    check(all(f"{py_tag}-{abi_tag}-{p}" in tags for p in plat_tag.split(".")),
          f"WHEEL's tags {sorted(tags)} do not match the file name")

    # ---- the installed package ------------------------------------------
    site = pathlib.Path(sysconfig.get_paths()["platlib"]).resolve()
    for m in ["velkor", *(f"velkor.{m}" for m in modules)]:
        try:
            mod = importlib.import_module(m)
        except ImportError as e:
            check(False, f"{m} does not import: {e}")
            continue
        where = pathlib.Path(mod.__file__).resolve()
        check(where.is_relative_to(site), f"{m} imported from {where}, not from {site}")

    # ---- the metadata ----------------------------------------------------
    dist = importlib.metadata.distribution(name)
    meta = dist.metadata
    check(wheel_metadata == dist.read_text("METADATA"), "installed METADATA differs from the wheel's")
    reported = {
        "pyproject.toml": version,
        "the sdist's name": sdist_path.name[len(f"{name}-"):-len(".tar.gz")],
        "the wheel's name": file_version,
        "METADATA": meta["Version"],
        "importlib.metadata": importlib.metadata.version(name),
        "velkor.__version__": getattr(importlib.import_module("velkor"), "__version__", None),
    }
    show = subprocess.run([sys.executable, "-m", "pip", "show", "--disable-pip-version-check", name],
                          capture_output=True, text=True, check=True).stdout
    fields = dict(line.partition(":")[::2] for line in show.splitlines() if ":" in line)
    fields = {k: v.strip() for k, v in fields.items()}
    reported["pip show"] = fields.get("Version")
    for where, v in reported.items():
        check(v == version, f"{where} says version {v}, pyproject.toml {version}")
    check(fields.get("Name") == name, f"pip show names {fields.get('Name')}")
    check(pathlib.Path(fields.get("Location", "")).resolve() == site,
          f"pip show places it in {fields.get('Location')}")
    check(fields.get("Requires") == "", f"run-time requirements {fields.get('Requires')!r}")
    check(fields.get("Summary") == project["description"], "pip show's summary is not the description")
    check(meta["Requires-Python"] == project["requires-python"], f"Requires-Python {meta['Requires-Python']}")
    check((meta["License-Expression"] or meta["License"]) == project["license"], "license differs")
    check(sorted(meta.get_all("Provides-Extra") or ()) == sorted(project["optional-dependencies"]),
          f"extras {meta.get_all('Provides-Extra')}")
    check(sorted(meta.get_all("Classifier") or ()) == sorted(project["classifiers"]), "classifiers differ")
    urls = {label.strip(): url.strip() for label, _, url in
            (entry.partition(",") for entry in meta.get_all("Project-URL") or ())}
    check(urls == project.get("urls", {}), f"project URLs {urls}")
    for f in dist.files or ():
        check(f.locate().exists(), f"RECORD lists {f}, which is not installed")

    if faults:
        for f in faults:
            print(f"check_wheel: {f}", file=sys.stderr)
        return 1
    print(f"{wheel_path.name}: {len(modules)} modules ({', '.join(modules)}), their stubs, "
          f"py.typed, the example and its {sample:,}-byte sample, nothing else beside "
          f"{dist_info}; imported from {site}; version {version} in {', '.join(reported)}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
