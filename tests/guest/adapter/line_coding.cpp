// SPDX-License-Identifier: MIT
#include "line_coding.h"

#include "usb.h"

#include <algorithm>
#include <cstdint>
#include <string>

uart_setting line_coding(const bytes &b)
{
    static const char parities[] = "NOEMS";
    uart_setting s;
    s.baud = le32(b, 0);
    // Code 1, one and a half, is stored as one stop bit, so it reads back as 0.
    s.stop = b.size() > 4 && b[4] == 2 ? 2 : 1;
    // A code above 4 is clamped to 4, 'S', which keeps the index inside the table.
    s.parity = b.size() > 5 ? parities[std::min<int>(b[5], 4)] : 'N';
    s.data = b.size() > 6 ? b[6] : 8;
    return s;
}

bytes line_coding(const uart_setting &s)
{
    bytes b;
    put32(b, static_cast<uint32_t>(s.baud));
    b.push_back(s.stop == 2 ? 2 : 0);
    const std::string parities = "NOEMS";
    // The letter's position is its code: 'E' gives 2.
    b.push_back(static_cast<uint8_t>(parities.find(s.parity)));
    b.push_back(static_cast<uint8_t>(s.data));
    return b;
}
