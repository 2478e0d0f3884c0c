#!/bin/bash
# SPDX-License-Identifier: MIT
# The README's two commands against what they run:
#   commands  the quick start and the test command are the README's first
#             two commands; the quick start sets up the main job only and
#             runs the emulator job that .ci/run runs; the test command sets
#             up everything, as .ci/run does;
#   packages  the packages of `tools/deps/install main` are those that the
#             quick start's build uses: every header its targets include,
#             every tool it runs, from a Debian package of that list (or one
#             they depend on, or the base system's), and no package in the
#             list that the build does not use;
#   package   the Debian package's build: `tools/deps/install all` lists
#             every package of debian/control's Build-Depends, of the
#             autopkgtest's Depends and the builder's own (build-essential,
#             fakeroot, autopkgtest, lintian); .ci/run builds with the
#             README's dpkg-buildpackage command, when the README gives
#             one, set up by `tools/deps/install all`.
# Usage: quick_start_test.sh commands|packages|package SOURCE BUILD, where BUILD is
# a build tree in which the quick start's targets are built. Exits 77 (a
# skip) where dpkg or apt-cache is missing.
set -euo pipefail

case_name=$1
source=$2
build=$3
failures=0
fail() {
    echo "FAIL: $*"
    failures=1
}

# The README's commands: its indented lines that are no table and no output.
commands() {
    sed -n 's/^    \(tools\/deps\/install .*\)$/\1/p' "$source/README.md"
}
quick_start=$(commands | sed -n 1p)
test_command=$(commands | sed -n 2p)

# One step of a command's &&-chain, counted from 1.
step() {
    awk -v n="$2" 'BEGIN { RS = " && " } NR == n { sub(/\n$/, ""); print }' <<< "$1"
}

if [ "$case_name" = commands ]; then
    first=$(grep -m2 '^    ' "$source/README.md" | sed 's/^    //')
    [ "$first" = "$quick_start"$'\n'"$test_command" ] ||
        fail "the README's first two commands are not the quick start and the test command: $first"
    [ "$(step "$quick_start" 1)" = "tools/deps/install main" ] ||
        fail "the quick start does not set up with tools/deps/install main: $quick_start"
    [ "$(step "$test_command" 1)" = "tools/deps/install all" ] ||
        fail "the test command does not set up with tools/deps/install all: $test_command"
    grep -qx 'tools/deps/install all' "$source/.ci/run" ||
        fail ".ci/run does not set up with tools/deps/install all"
    # The quick start's last step is the job .ci/run runs in its own build
    # tree.
    job=$(step "$quick_start" 4)
    ci_job=$(grep -F 'zelmu-emu --flash' "$source/.ci/run" | sed 's/"\$build"/build/g; s/"{port}"/{port}/')
    [ -n "$job" ] && [ "$job" = "$ci_job" ] ||
        fail "the quick start's job is not .ci/run's: '$job' against '$ci_job'"
    [[ $(step "$test_command" 4) == "ctest --test-dir build "* ]] ||
        fail "the test command does not end in ctest on its build: $test_command"
    exit $failures
fi

if [ "$case_name" = package ]; then
    mapfile -t all < <("$source/tools/deps/install" --list all)
    # A field's package names, without versions, architectures and build
    # profiles; debhelper-compat is a name that debhelper provides.
    names() {
        sed -n "/^$2:/,/^[^ ]/p" "$1" | sed "1s/^$2://; /^[^ ]/d" | tr ',|' '\n\n' |
            sed 's/[[(<].*//; s/[ \t]//g; /^$/d; /^@$/d; s/^debhelper-compat$/debhelper/'
    }
    needed=$( (names "$source/debian/control" Build-Depends
        names "$source/debian/tests/control" Depends
        printf '%s\n' build-essential dpkg-dev fakeroot autopkgtest lintian) | sort -u)
    [[ $needed == *debhelper* ]] || fail "no Build-Depends read from debian/control"
    while IFS= read -r p; do
        printf '%s\n' "${all[@]}" | grep -qxF "$p" || fail "the package's build needs $p, which tools/deps/install all does not install"
    done <<< "$needed"
    ci_build=$(grep -o 'dpkg-buildpackage [^>]*[^ >]' "$source/.ci/run" | head -n 1)
    [ "$ci_build" = "dpkg-buildpackage -us -uc -b" ] || fail ".ci/run does not build with dpkg-buildpackage -us -uc -b: '$ci_build'"
    readme=$(sed -n 's/^    \(.*dpkg-buildpackage .*\)$/\1/p' "$source/README.md" | head -n 1)
    if [ -n "$readme" ]; then
        [ "$(step "$readme" 1)" = "tools/deps/install all" ] ||
            fail "the README's package command does not set up with tools/deps/install all: $readme"
        [ "$(step "$readme" 2)" = "$ci_build" ] ||
            fail "the README builds the package with '$(step "$readme" 2)', .ci/run with '$ci_build'"
    fi
    echo "the package's build needs: $(tr '\n' ' ' <<< "$needed")"
    exit $failures
fi

[ "$case_name" = packages ] || { echo "unknown case $case_name" >&2; exit 2; }
for tool in dpkg-query apt-cache; do
    command -v "$tool" > /dev/null || { echo "SKIP: no $tool here"; exit 77; }
done

# The quick start's configure, in a scratch tree, names its targets.
configure=$(step "$quick_start" 2)
[[ $configure == "cmake -S . -B build"* ]] || { fail "the quick start's configure is not cmake -S . -B build: $configure"; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
read -ra options <<< "${configure#cmake -S . -B build}"
cmake -S "$source" -B "$scratch" "${options[@]}" > "$scratch.log" 2>&1 || {
    cat "$scratch.log"
    rm -f "$scratch.log"
    fail "the quick start's configure failed"
    exit 1
}
rm -f "$scratch.log"
# The targets that compile sources: those with compiler flags.
targets=$(find "$scratch" -path '*/CMakeFiles/*.dir/flags.make' | sed 's|.*/CMakeFiles/\(.*\)\.dir/flags.make|\1|' | sort)
[ -n "$targets" ] || fail "the quick start's configure names no targets"

# The files the build uses: the headers its targets' objects include, as
# the compiler's dependency files in the build tree list them, outside the
# source tree; and the tools: CMake, make, the compiler.
files=()
for target in $targets; do
    depfiles=$(find "$build" -path "*/CMakeFiles/$target.dir/*" -name '*.o.d')
    [ -n "$depfiles" ] || { fail "the quick start's target $target is not built in $build"; continue; }
    while IFS= read -r f; do
        files+=("$f")
    done < <(cat $depfiles | tr ' \\' '\n\n' | grep '^/' | grep -v "^$source/" | grep -v "^$build/" | sort -u)
done
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$scratch/CMakeCache.txt")
maker=$(sed -n 's/^CMAKE_MAKE_PROGRAM:[A-Z]*=//p' "$scratch/CMakeCache.txt")
files+=("$(command -v cmake)" "$maker" "$compiler")

# The package of each file, found by its path as installed and by the path
# its symlinks lead to, in one pass over dpkg's lists of the files each
# package installed (dpkg-query -S would read them once a path).
mapfile -t files < <(printf '%s\n' "${files[@]}" | sort -u)
mapfile -t real < <(realpath -m "${files[@]}")
owners=$(grep -xF -f <(printf '%s\n' "${files[@]}" "${real[@]}") /var/lib/dpkg/info/*.list || true)
used=$(sed 's|^/var/lib/dpkg/info/\([^:/]*\)\(:[^:/]*\)\{0,1\}\.list:.*|\1|' <<< "$owners" | sort -u)
found=$(sed 's|^/var/lib/dpkg/info/[^/]*\.list:||' <<< "$owners")
unowned=$(for i in "${!files[@]}"; do
    grep -qxF -e "${files[i]}" -e "${real[i]}" <<< "$found" || echo "${files[i]}"
done)
[ -z "$unowned" ] || fail "files the quick start's build uses that no package installed: $(tr '\n' ' ' <<< "$unowned")"

# What the list brings: its packages and everything they depend on, and
# the base system's: the essential packages and what they depend on.
closure() {
    apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts --no-breaks \
        --no-replaces --no-enhances "$@" 2> /dev/null | grep -v '^ ' | tr -d '<>' | sed 's/:.*//' | sort -u
}
mapfile -t listed < <("$source/tools/deps/install" --list main)
mapfile -t essential < <(dpkg-query -W -f='${Package} ${Essential}\n' | awk '$2 == "yes" { print $1 }')
brought=$(closure "${listed[@]}" "${essential[@]}")
base=$(closure "${essential[@]}")

while IFS= read -r p; do
    grep -qxF "$p" <<< "$brought" || fail "the quick start's build uses $p, which tools/deps/install main does not install"
done <<< "$used"
# Each listed package is used, itself or by the package it stands for (g++
# for the compiler's own version); one the base system has anyway is
# spare too.
for p in "${listed[@]}"; do
    direct=$(apt-cache depends --installed --no-recommends --no-suggests "$p" 2> /dev/null |
        sed -n 's/^ *|\{0,1\}Depends: //p' | tr -d '<>' | sed 's/:.*//')
    grep -qxF -f <(printf '%s\n' "$p" $direct) <<< "$used" ||
        fail "tools/deps/install main lists $p, which the quick start's build does not use"
    ! grep -qxF "$p" <<< "$base" || fail "tools/deps/install main lists $p, which the base system has"
done
echo "the quick start's targets: $(tr '\n' ' ' <<< "$targets")"
echo "their packages: $(tr '\n' ' ' <<< "$used")"
exit $failures
