#!/bin/bash
# SPDX-License-Identifier: MIT
# completion_test.sh COMPLETIONS_DIR: what the bash completions offer for a
# few command lines. Exits 77 (skipped) without bash-completion.
set -uo pipefail
dir=$1
framework=/usr/share/bash-completion/bash_completion
if [[ ! -r $framework ]]; then
    echo "bash-completion is not installed: skipped"
    exit 77
fi
source "$framework"
source "$dir/zelmu"
source "$dir/zelmu-emu"
source "$dir/zelmu-port"

failures=0
# What the completion asks of readline with compopt (outside a completion
# the builtin refuses): "nospace" when no space is to follow.
compopt()
{
    asked+=" $*"
}
# offered FUNCTION WORD...: what FUNCTION offers for the last word, sorted,
# one a line, then "(no space)" when it asked for none to follow.
offered()
{
    local fn=$1 asked=
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$fn"
    printf '%s\n' "${COMPREPLY[@]}" | sort
    [[ $asked == *"-o nospace"* ]] && echo "(no space)"
}
expect()
{
    local what=$1 got=$2 want=$3
    if [[ $got == "$want" ]]; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        echo "  offered: $(echo $got)"
        echo "  wanted:  $(echo $want)"
        failures=$((failures + 1))
    fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
touch fw.bin fw.hex other.txt
mkdir fwdir

expect "options after the device" "$(offered _zelmu zelmu /dev/ttyS0 -)" \
    "$(printf '%s\n' --erase --test --verify --write -e -t -v -w | sort)"
expect "a long option by prefix" "$(offered _zelmu zelmu /dev/ttyS0 -e --w)" "--write"
expect "files for the image" "$(offered _zelmu zelmu /dev/ttyS0 -e -w fw)" \
    "$(printf '%s\n' fw.bin fw.hex fwdir | sort)"
expect "any node under /dev/ that is no port" "$(offered _zelmu zelmu /dev/pts/ptm)" "/dev/pts/ptmx"
# The emulator's port is under /dev/pts/: the folder completes with a slash
# and no space, so that a second Tab offers its nodes.
expect "a folder under /dev/ with a slash and no space" "$(offered _zelmu zelmu /dev/pts)" \
    "$(printf '%s\n' /dev/pts/ '(no space)')"
expect "a folder's nodes" "$(offered _zelmu zelmu /dev/pts/ | grep -c '^/dev/pts/ptmx$')" "1"

# The first word offers serial ports only: whichever of them this machine
# has, and never a terminal that is no serial port.
ports=$(for p in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS*; do [[ -e $p ]] && echo "$p"; done | sort)
if [[ -n $ports ]]; then
    expect "serial ports for the device" "$(offered _zelmu zelmu '')" "$ports"
    expect "no plain terminals" "$(offered _zelmu zelmu /dev/tty | grep -Ev '^/dev/tty(S|USB|ACM)[0-9]+$')" ""
fi

expect "the emulator's chips" "$(offered _zelmu_emu zelmu-emu --chip 20)" "2051"
expect "the emulator's chips after -c" "$(offered _zelmu_emu zelmu-emu -c AT89C4)" "AT89C4051"
expect "the emulator's chips after an equals sign" "$(offered _zelmu_emu zelmu-emu --chip=10)" "1051"
expect "files for the emulator's flash" "$(offered _zelmu_emu zelmu-emu -f fw)" \
    "$(printf '%s\n' fw.bin fw.hex fwdir | sort)"
expect "the emulator's options" "$(offered _zelmu_emu zelmu-emu --no)" "--no-line-check"
expect "every option of the emulator" "$(offered _zelmu_emu zelmu-emu -)" \
    "$(printf '%s\n' -c --chip -f --flash -l --log --no-line-check -h --help --version -- | sort)"

expect "every option of zelmu-port" "$(offered _zelmu_port zelmu-port -)" \
    "$(printf '%s\n' --open --loopback --bytes --internal --json -h --help --version | sort)"
expect "no completion for zelmu-port's pattern length" "$(offered _zelmu_port zelmu-port --loopback --bytes '')" ""
expect "zelmu-port's options by prefix" "$(offered _zelmu_port zelmu-port --open --j)" "--json"
if [[ -n $ports ]]; then
    expect "serial ports for zelmu-port" "$(offered _zelmu_port zelmu-port --open '')" "$ports"
fi
expect "any path for zelmu-port where no port matches" "$(offered _zelmu_port zelmu-port /dev/pts/ptm)" \
    "/dev/pts/ptmx"

((failures == 0)) && echo "all completions as expected"
exit $((failures > 0))
