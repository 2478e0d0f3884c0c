// SPDX-License-Identifier: MIT
// zelmu-emu's reading of the line, on arbitrary bytes: sessions of any
// bytes, arriving in reads of any size at any times, with closes and
// reopens inside them and any settings a sender may hold, split into
// frames and carried out by the programmer on a chip of each size.
//
// The frames of a session are its bytes cut up, nothing lost and nothing
// added: every frame is checked to be a piece of the session, in order.

#include "chip.h"
#include "log.h"
#include "programmer.h"
#include "pty_peer.h"
#include "wire.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <termios.h>

namespace {

constexpr speed_t speeds[] = {B1200, B2400, B9600, B115200, B300, B0};

// The settings a sender may hold, as far as a pty shows them.
termios settings_of(FuzzedDataProvider &in)
{
    termios t{};
    cfmakeraw(&t);
    const speed_t s = speeds[in.ConsumeIntegralInRange<std::size_t>(0, std::size(speeds) - 1)];
    cfsetospeed(&t, s);
    cfsetispeed(&t, s);
    if (in.ConsumeBool())
        t.c_oflag |= OPOST | ONLCR;
    if (in.ConsumeBool())
        t.c_cflag |= CSTOPB;
    return t;
}

// One session as the peer hands it on: reads appended in order, their
// times rising, closes of a sender at places in the bytes.
session session_of(FuzzedDataProvider &in, double &t, bool last)
{
    session s;
    s.opened = t;
    const int reads = in.ConsumeIntegralInRange(0, 24);
    for (int k = 0; k < reads && in.remaining_bytes() > 0; ++k) {
        t += in.ConsumeFloatingPointInRange(0.0, 1.5);
        const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(1, 320);
        std::vector<unsigned char> got = in.ConsumeBytes<unsigned char>(n);
        if (got.empty())
            break;
        if (in.ConsumeBool())
            s.closes.push_back(s.bytes.size());
        s.arrivals.emplace_back(t, s.bytes.size());
        s.bytes.insert(s.bytes.end(), got.begin(), got.end());
        s.writes++;
    }
    if (in.ConsumeBool())
        s.closes.push_back(s.bytes.size());
    if (!s.arrivals.empty()) {
        s.first_byte = s.arrivals.front().first;
        s.last_byte = s.arrivals.back().first;
        s.at_first_byte = settings_of(in);
    }
    if (in.ConsumeBool())
        s.settled = settings_of(in);
    s.overlapped = in.ConsumeBool();
    s.mixed = s.overlapped && in.ConsumeBool();
    s.joined = in.ConsumeBool();
    t += in.ConsumeFloatingPointInRange(0.0, 1.5);
    s.closed = last && in.ConsumeBool() ? -1 : t;
    return s;
}

// The frames are the session's bytes, cut where frames end.
void check_split(const session &s)
{
    std::vector<unsigned char> joined;
    double before = -1;
    for (const wire::frame &f : wire::split(s)) {
        if (f.raw.empty() || f.end < f.start || f.start < before)
            abort();
        before = f.end;
        joined.insert(joined.end(), f.raw.begin(), f.raw.end());
    }
    if (joined != s.bytes)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The programmer's report goes to standard output, one line a frame.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    FuzzedDataProvider in(data, size);
    const chip_model &model =
        chip_models[in.ConsumeIntegralInRange<std::size_t>(0, std::size(chip_models) - 1)];
    chip flash(model, "");
    event_log log("");
    programmer p(flash, log, in.ConsumeBool());
    p.started("/dev/pts/0");
    double t = 0;
    for (int k = 0; k < 8 && in.remaining_bytes() > 0; ++k) {
        const session s = session_of(in, t, in.remaining_bytes() == 0);
        check_split(s);
        p.session_ended(s);
    }
    p.finished(in.ConsumeBool());
    return 0;
}
