// SPDX-License-Identifier: MIT
// The chips the model plays, and the control handler of each family.
//
// A chip is a row of the table (chips.cpp): its name on the command line,
// its device descriptor and strings, its interfaces, its transmit buffer,
// its ports and its family's handler. A family is a file of its own
// (ch340.cpp, ftdi.cpp, cp210x.cpp, pl2303.cpp, cdc_acm.cpp) that answers
// the vendor and class requests its driver makes, and logs those it does
// not know. Another chip of a known family is one more row; a chip of a
// new family is also the family's file (in CMakeLists.txt), its handler
// declared here.
#pragma once

#include "model.h"

#include <vector>

// The table of chips, one row a chip; the command line names the row.
const std::vector<chip> &chips();

// The families' control handlers: each answers a request that is not a
// standard one, for the model's ports.
answer ch340_control(model &m, const request &r);
answer ftdi_control(model &m, const request &r);
answer cp210x_control(model &m, const request &r);
answer pl2303_control(model &m, const request &r);
answer acm_control(model &m, const request &r);

// The PL2303's modem status notification: the driver keeps its modem
// lines (TIOCMGET) from these alone.
bytes pl2303_status(const port &p);
