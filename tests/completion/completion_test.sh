#!/bin/bash
# SPDX-License-Identifier: MIT
# completion_test.sh COMPLETIONS_DIR ZELMU_PORT [--machine]: what the bash
# completions offer for a few command lines, with zelmu-port (the built
# one, or a stand-in with a listing of the test's) and without it. With
# --machine, the ports of a machine of the test's own, in a mount namespace
# where sysfs' ttys and /dev are the test's: root only. Exits 77 (skipped)
# without bash-completion, or for --machine where it cannot be made.
set -uo pipefail
dir=$1 zelmu_port=$2 mode=${3-}
framework=/usr/share/bash-completion/bash_completion
if [[ ! -r $framework ]]; then
    echo "bash-completion is not installed: skipped"
    exit 77
fi
if [[ $mode == --machine && -z ${ZELMU_IN_MACHINE-} ]]; then
    if ((EUID != 0)); then
        echo "needs root for a mount namespace of its own: skipped"
        exit 77
    fi
    unshare -m true 2> /dev/null || { echo "unshare -m is refused here: skipped"; exit 77; }
    ZELMU_IN_MACHINE=1 exec unshare -m --propagation private bash "$0" "$@"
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
# one a line, then "(no space)" when it asked for none to follow. The
# completion finds programs in $tools alone: zelmu-port where the case puts
# one there.
offered()
{
    local fn=$1 asked=
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    PATH=$tools "$fn"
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
# The folders for $tools: none, the built zelmu-port, a stand-in.
mkdir none built stand-in
ln -s "$zelmu_port" built/zelmu-port
tools=$work/none
# stand_in TEXT: a zelmu-port whose list (in a pipe) is TEXT.
stand_in()
{
    printf '%s\n' '#!/bin/bash' "printf '%s' '$1'" > stand-in/zelmu-port
    chmod +x stand-in/zelmu-port
}
header=$'PORT\tBY-ID\tBY-PATH\tDRIVER\tUSB\tTELLS EMPTY\tHELD BY\tMAY OPEN\n'

if [[ $mode == --machine ]]; then
    # A machine of the test's: an 8250 UART (ttyS0) and the serial core's
    # spare ports beyond it (ttyS1, ttyS2: type 0, no UART), a USB adapter
    # with its by-id name, a virtual console and the caller's terminal (no
    # driver). The nodes have numbers of no driver: nothing could open
    # them, and nothing tries.
    mount -t tmpfs machine /sys/class/tty && mount -t tmpfs machine /dev || exit 1
    mkdir -p /sys/class/tty/.drivers/serial8250 /sys/class/tty/.drivers/ftdi_sio /dev/serial/by-id
    number=0
    for tty in ttyS0 ttyS1 ttyS2 ttyUSB0 tty1 tty; do
        mkdir -p "/sys/class/tty/.devices/$tty" "/sys/class/tty/$tty"
        ln -s "../.devices/$tty" "/sys/class/tty/$tty/device"
        mknod "/dev/$tty" c 240 $((number++))
    done
    for tty in ttyS0 ttyS1 ttyS2; do
        ln -s ../../.drivers/serial8250 "/sys/class/tty/.devices/$tty/driver"
        echo 1843200 > "/sys/class/tty/$tty/uartclk"
        echo 0 > "/sys/class/tty/$tty/type"
    done
    echo 4 > /sys/class/tty/ttyS0/type
    ln -s ../../.drivers/ftdi_sio /sys/class/tty/.devices/ttyUSB0/driver
    echo 0403 > /sys/class/tty/.devices/ttyUSB0/idVendor
    ln -s ../../ttyUSB0 /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0
    touch /dev/ptmx /dev/console /dev/null
    ln -s /proc/self/fd /dev/fd

    machine=$(printf '%s\n' /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0 /dev/ttyS0 /dev/ttyUSB0)
    for tools in "$work/built" "$work/none"; do
        with=${tools##*/}
        expect "the machine's ports ($with zelmu-port)" "$(offered _zelmu zelmu '')" "$machine"
        expect "the machine's ports for zelmu-port ($with zelmu-port)" "$(offered _zelmu_port zelmu-port '')" \
            "$machine"
        expect "no spare ttyS node ($with zelmu-port)" "$(offered _zelmu zelmu /dev/ttyS)" /dev/ttyS0
        expect "no spare ttyS node, no other terminal ($with zelmu-port)" "$(offered _zelmu zelmu /dev/tty)" \
            "$(printf '%s\n' /dev/ttyS0 /dev/ttyUSB0)"
        expect "no ptmx, no console ($with zelmu-port)" "$(offered _zelmu zelmu /dev/)" "$machine"
    done
    tools=$work/none
    expect "the machine's other nodes" "$(offered _zelmu zelmu /dev/n)" /dev/null
    expect "no ptmx on the machine" "$(offered _zelmu zelmu /dev/p)" ""
    expect "no console on the machine" "$(offered _zelmu zelmu /dev/c)" ""
    ((failures == 0)) && echo "all completions as expected"
    exit $((failures > 0))
fi

expect "options after the device" "$(offered _zelmu zelmu /dev/ttyS0 -)" \
    "$(printf '%s\n' --erase --test --verify --write -e -t -v -w | sort)"
expect "a long option by prefix" "$(offered _zelmu zelmu /dev/ttyS0 -e --w)" "--write"
expect "files for the image" "$(offered _zelmu zelmu /dev/ttyS0 -e -w fw)" \
    "$(printf '%s\n' fw.bin fw.hex fwdir | sort)"
expect "any node under /dev/ that is no port" "$(offered _zelmu zelmu /dev/nul)" "/dev/null"
# The emulator's port is under /dev/pts/: the folder completes with a slash
# and no space, so that a second Tab offers its nodes.
expect "a folder under /dev/ with a slash and no space" "$(offered _zelmu zelmu /dev/pts)" \
    "$(printf '%s\n' /dev/pts/ '(no space)')"
# /dev/ptmx and devpts' own ptmx make a new pty that nobody reads: zelmu
# refuses both.
expect "no ptmx" "$(offered _zelmu zelmu /dev/pt | grep -E '^/dev/pt(mx|s/)$')" /dev/pts/
# Other tests make and drop ptys meanwhile, also a pty that comes back
# under the same number: the folder is read before and after the
# completion, tried again until neither moved. A completion that is wrong
# is wrong on every try.
pts_nodes() { compgen -f -- /dev/pts/ | grep -vx /dev/pts/ptmx | sort; }
for _ in $(seq 50); do
    before=$(pts_nodes) got=$(offered _zelmu zelmu /dev/pts/) after=$(pts_nodes)
    [[ $before == "$after" && $got == "$after" ]] && break
done
expect "a folder's nodes, without its ptmx" "$got" "$after"
expect "no ptmx for zelmu-port" "$(offered _zelmu_port zelmu-port /dev/pts/ptm)" ""

# The ports are those zelmu-port lists, with their by-id names.
tools=$work/stand-in
stand_in "$header"$'/dev/ttyUSB7\t/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0 /dev/serial/by-id/usb-more-if00\t-\tftdi_sio\t0403:6001 FTDI FT232R USB UART\tyes\t-\tyes\n/dev/ttyS0\t-\t-\tserial\t-\tyes\topen 12 (screen)\tno: sudo adduser $USER dialout\n'
listed=$(printf '%s\n' /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0 /dev/serial/by-id/usb-more-if00 \
    /dev/ttyS0 /dev/ttyUSB7 | sort)
expect "the ports zelmu-port lists" "$(offered _zelmu zelmu '')" "$listed"
expect "the ports zelmu-port lists, for zelmu-port" "$(offered _zelmu_port zelmu-port --open '')" "$listed"
expect "a listed port by prefix" "$(offered _zelmu zelmu /dev/ttyU)" /dev/ttyUSB7
# Where it lists none, no terminal under /dev/tty: all of them are no
# ports, or ports that zelmu-port leaves out.
stand_in "no serial ports (a USB adapter shows once it is plugged in)"$'\n'
expect "no port where zelmu-port lists none" "$(offered _zelmu zelmu /dev/tty)" ""
expect "no port for zelmu-port where it lists none" "$(offered _zelmu_port zelmu-port /dev/tty)" ""
# Without zelmu-port, its rule, which the built zelmu-port follows.
tools=$work/built
ports=$(offered _zelmu zelmu '')
tools=$work/none
expect "the ports by zelmu-port's rule where it is not installed" "$(offered _zelmu zelmu '')" "$ports"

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
expect "any path outside /dev/ for zelmu-port" "$(offered _zelmu_port zelmu-port fw.b)" fw.bin

((failures == 0)) && echo "all completions as expected"
exit $((failures > 0))
