// SPDX-License-Identifier: MIT
#include "run.h"

#include "launch.h"

finished run(const std::string &program, const std::vector<std::string> &args, std::atomic<pid_t> *pid_out)
{
    started child(program, args);
    // Stored before finish() waits for the end, so other threads can use it meanwhile.
    if (pid_out)
        pid_out->store(child.pid());
    return child.finish();
}
