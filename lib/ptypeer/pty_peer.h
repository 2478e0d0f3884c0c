// SPDX-License-Identifier: MIT
// The far end of a serial line, played on a pseudo-terminal.
//
// The peer holds the master side of a pty and hands out the slave's path as
// the port. Whether a sender has the port open at all comes from the master
// itself: it reports a hang-up exactly while no slave is open. The peer
// opens and closes the slave once when it is made, since a master whose
// slave was never opened does not report one.
//
// The order of what happened comes from inotify on the slave's node: every
// open, write and close of it by a sender. A settle closes and reopens the
// port within microseconds, far too fast for polling the master, and the
// events keep the two sessions apart. The events alone cannot be counted:
// the kernel merges an event with the one queued before it when the two are
// alike and not read yet, so two opens or two closes in a row can arrive as
// one. The count is checked against the master whenever the events are
// read, and where the two disagree the master is right.
//
// What arrives while the port stays open, from the first open to the close
// that leaves it closed, is one session. When a second sender opens the port
// while the first holds it and either writes before the two are back to
// one, the session's bytes may be a mix of both, and it says so.
//
// The bytes are read at every event. The bytes of a pty carry no mark of
// who wrote them, so a peer that falls behind (a loaded machine) can find a
// session's last bytes and the next sender's first ones in one read; the
// session says that too. A session is handed on a moment after its close,
// once the sessions after it can show that.
//
// The peer's thread runs at the lowest real-time priority where it may, so
// that a busy machine does not keep it from the CPU while senders come and
// go; it sleeps in poll() whenever nothing is due.
//
// The master side answers termios requests with the slave's settings, so
// the peer can also see the speed and the output processing a sender holds.
// A pty forces 8 data bits and no parity whatever the sender asks, so those
// two cannot be seen.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <termios.h>
#include <thread>
#include <utility>
#include <vector>

struct session {
    double opened = 0;      // seconds since the peer started
    double closed = -1;     // -1 while still open
    double first_byte = -1; // arrival of the first and the last byte
    double last_byte = -1;
    std::vector<unsigned char> bytes;
    // Each read's arrival time and where its bytes begin in bytes.
    std::vector<std::pair<double, std::size_t>> arrivals;
    std::optional<termios> at_first_byte; // settings when data first came
    std::optional<termios> settled;       // settings a while after the open
    // Where in bytes a sender closed the port without closing the session:
    // another held it, or seemed to. Two closes can come as one event and
    // leave the count too high, so a session can run on over the close and
    // reopen of two runs back to back; the next run's first frame begins
    // at one of these.
    std::vector<std::size_t> closes;
    // Writes seen: each write event, two in a row coming as one.
    std::size_t writes = 0;
    // A second sender had the port open during the session.
    bool overlapped = false;
    // ...and bytes were written while both had it: they may be mixed.
    bool mixed = false;
    // The next session's first bytes may have come in with this one's:
    // the peer read them only after the next sender had written.
    bool joined = false;
};

class pty_peer {
  public:
    // How long after an open the settled settings are sampled. A settle
    // holds the port open for a second, so its settings are stable by then.
    static constexpr std::chrono::milliseconds settle_probe{300};
    // How long an event may lag behind what the master shows. An opener
    // changes the master's state first and queues its event after, in the
    // same call, but it can be preempted in between on a loaded machine.
    static constexpr std::chrono::milliseconds event_lag{1000};
    // How long a session waits after its close before it is handed on:
    // the sessions after it may yet show that it took in their bytes.
    static constexpr std::chrono::milliseconds report_delay{100};

    pty_peer();
    ~pty_peer();
    pty_peer(const pty_peer &) = delete;
    pty_peer &operator=(const pty_peer &) = delete;

    const std::string &path() const { return path_; }
    int master() const { return master_; }
    termios settings() const;
    void set_settings(const termios &t);

    // Called on the peer's thread when a session's settled settings have
    // been sampled, with the session's index.
    std::function<void(std::size_t)> on_settled;
    // Called on the peer's thread when a session has ended, report_delay
    // after its close, or when the peer stops, with the session.
    std::function<void(const session &)> on_closed;

    // Starts watching; stop() takes in whatever is still queued, ends the
    // watch and returns every session seen.
    void start();
    std::vector<session> stop();

    // Sessions so far, safe to call while the peer runs.
    std::vector<session> sessions() const;

  private:
    static void keep_up() noexcept;
    void halt() noexcept;
    void loop();
    void drain();
    void read_events();
    void handle_events();
    void opened();
    void closed();
    void written();
    void end_session(double at);
    void report(bool all);
    void reconcile();
    bool hung_up() const;
    double now() const;

    std::string path_;
    int master_ = -1;
    int inotify_ = -1;
    int stop_ = -1;

    // The peer's thread alone uses these.
    bool open_ = false;                 // a session is in progress
    int openers_ = 0;                   // senders on the port, as the events count them
    double closing_ = -1;               // when the count fell to none, until the master agrees
    double deadline_ = -1;              // until when an event that the master foretells is awaited
    std::vector<std::uint32_t> events_; // read, and from next_event_ on not yet handled
    std::size_t next_event_ = 0;
    std::vector<std::size_t> unreported_; // sessions ended, not yet handed on

    std::chrono::steady_clock::time_point epoch_;
    mutable std::mutex mutex_;
    std::vector<session> sessions_;
    std::thread thread_;
};
