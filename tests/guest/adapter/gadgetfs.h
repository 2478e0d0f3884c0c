// SPDX-License-Identifier: MIT
// The gadgetfs device, for a chip with class descriptors: the whole
// configuration and device descriptor written to the controller's file,
// each endpoint configured through its own file once the host has set the
// configuration, the strings and the configuration request answered by
// the model (answer_request, usb.h).
#pragma once

#include "model.h"

#include <cstdint>

// Plugs the chip in: the host sees the device arrive. Sets m.ep0; false,
// the error logged, if gadgetfs cannot be mounted or its controller's file
// opened.
bool gadgetfs_plug(model &m);

// The string descriptor of that index: the language, the manufacturer, the
// product, the serial number.
bytes string_descriptor(const chip &c, uint8_t index);

// Configures each endpoint (gadgetfs: tag 1, then the descriptor) and
// starts the ports, once: the host sets the configuration only after it
// has reset the device.
void gadgetfs_configure(model &m);
