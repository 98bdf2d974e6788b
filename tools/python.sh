# Sourced by tools/test, tools/example and tools/docs: the interpreter they
# run and the virtual environment it gets.
#
#   . "$here/tools/python.sh"
#   pick_python "$@"; shift "$picked"   # py: $1 when it is an interpreter
#   venv="$here/.venv-$(python_version "$py")"
#
# $1 is taken as the interpreter when it runs as a command (a name on PATH or
# a path to a program), so a folder, a test file or an option is left to the
# caller.  Otherwise py is this machine's first CPython 3.11+ as
# tools/pythons lists them (3.12 first).

pick_python() {
    picked=0
    if [ $# -gt 0 ] && [ "${1#-}" = "$1" ] && [ ! -d "$1" ] && command -v "$1" >/dev/null 2>&1 \
        && [ -x "$(command -v "$1")" ]; then
        py=$1
        picked=1
        return
    fi
    # read takes the first line without closing the pipe early: with
    # pipefail, `| head -n 1` can fail the script when tools/pythons is
    # still writing and dies of SIGPIPE.
    py=""
    read -r py < <("$here/tools/pythons") || true
    [ -n "$py" ] || { echo "no CPython 3.11 or newer found" >&2; exit 1; }
}

# X.Y, and X.Yt for a free-threaded build: its extension modules are not the
# other build's, so it gets a virtual environment of its own (.venv-3.13t).
python_version() {
    "$1" -c 'import sys, sysconfig
print("%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))'
}
