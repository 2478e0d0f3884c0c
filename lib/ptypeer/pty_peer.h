// SPDX-License-Identifier: MIT
// The far end of a serial line, played on a pseudo-terminal.
//
// The peer holds the master side of a pty and hands out the slave's path as
// the port. It never opens the slave itself, so every open and close of
// that node is the program under test, and inotify on the node reports
// each one in order: a settle closes and reopens the port within
// microseconds, far too fast for polling the master for a hang-up.
//
// What arrives between an open and its close is one session. The master
// side answers termios requests with the slave's settings, so the peer can
// also see the line settings the sender holds.
#pragma once

#include <chrono>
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
};

class pty_peer {
  public:
    // How long after an open the settled settings are sampled. A settle
    // holds the port open for a second, so its settings are stable by then.
    static constexpr std::chrono::milliseconds settle_probe{300};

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
    // Called on the peer's thread when a session ends, with the session.
    std::function<void(const session &)> on_closed;

    // Starts watching; stop() takes in whatever is still queued, ends the
    // watch and returns every session seen.
    void start();
    std::vector<session> stop();

    // Sessions so far, safe to call while the peer runs.
    std::vector<session> sessions() const;

  private:
    void halt() noexcept;
    void loop();
    void drain();
    void handle_events();
    double now() const;

    std::string path_;
    int master_ = -1;
    int inotify_ = -1;
    int stop_ = -1;
    int opens_ = 0;
    std::chrono::steady_clock::time_point epoch_;
    mutable std::mutex mutex_;
    std::vector<session> sessions_;
    std::thread thread_;
};
