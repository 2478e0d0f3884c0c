// SPDX-License-Identifier: MIT
// The line coding block of the CDC class, which the PL2303 takes too: the
// speed (32 bits, in baud), the stop bits (0 one, 1 one and a half, 2 two),
// the parity (0 none, 1 odd, 2 even, 3 mark, 4 space), the data bits.
#pragma once

#include "model.h"

// The setting a SET_LINE_CODING block asks for; a field the block is too
// short for reads as 0 baud, one stop bit, no parity or 8 data bits.
uart_setting line_coding(const bytes &b);
// The block GET_LINE_CODING answers with.
bytes line_coding(const uart_setting &s);
