// SPDX-License-Identifier: MIT
#include "chips.h"

// The chips' interfaces and endpoints; the buffers are assumptions (see
// tests/guest/README.md, "The adapter models").
// A function's static, built at the first call: a table at namespace
// scope would be built before main, where nothing could catch a failure.
const std::vector<chip> &chips()
{
    // clang-format off
    static const std::vector<chip> table = {
        {"ch340", 0x1a86, 0x7523, 0x0264, 0xff, 256,
         {{0xff, 0x01, 0x02, {{0x82, bulk, 32, 0}, {0x02, bulk, 32, 0}, {0x81, interrupt, 8, 1}}}},
         1, ch340_control, "zelmu model", "USB Serial", nullptr, 0, 0.02},
        {"ft232r", 0x0403, 0x6001, 0x0600, 0x00, 256,
         {{0xff, 0xff, 0xff, {{0x81, bulk, 64, 0}, {0x02, bulk, 64, 0}}}},
         1, ftdi_control, "FTDI", "FT232R USB UART", nullptr, 2, 0.016},
        {"cp2102", 0x10c4, 0xea60, 0x0100, 0x00, 640,
         {{0xff, 0x00, 0x00, {{0x81, bulk, 64, 0}, {0x01, bulk, 64, 0}}}},
         1, cp210x_control, "Silicon Labs", "CP2102 USB to UART Bridge Controller", nullptr},
        {"cp2105", 0x10c4, 0xea70, 0x0100, 0x00, 288,
         {{0xff, 0x00, 0x00, {{0x81, bulk, 64, 0}, {0x01, bulk, 64, 0}}},
          {0xff, 0x00, 0x00, {{0x82, bulk, 64, 0}, {0x02, bulk, 64, 0}}}},
         2, cp210x_control, "Silicon Labs", "CP2105 Dual USB to UART Bridge Controller", nullptr},
        {"pl2303", 0x067b, 0x2303, 0x0300, 0x00, 256,
         {{0xff, 0x00, 0x00, {{0x81, interrupt, 10, 1}, {0x02, bulk, 64, 0}, {0x83, bulk, 64, 0}}}},
         1, pl2303_control, "Prolific Technology Inc.", "USB-Serial Controller", pl2303_status},
        {"cdc-acm", 0x1209, 0x0001, 0x0100, 0x02, 64,
         {{USB_CLASS_COMM, 0x02, 0x01, {{0x83, interrupt, 16, 10}},
           // header 1.10, call management (none), ACM (line coding and
           // control lines), union: interface 0 controls interface 1
           {5, 0x24, 0x00, 0x10, 0x01, 5, 0x24, 0x01, 0x00, 0x01, 4, 0x24, 0x02, 0x02, 5, 0x24, 0x06, 0x00, 0x01}},
          {USB_CLASS_CDC_DATA, 0x00, 0x00, {{0x81, bulk, 64, 0}, {0x02, bulk, 64, 0}}}},
         1, acm_control, "zelmu model", "CDC-ACM serial", nullptr},
    };
    // clang-format on
    return table;
}
