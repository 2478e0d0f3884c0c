// SPDX-License-Identifier: MIT
// The FunctionFS device: a gadget in configfs with the chip's device
// descriptor and strings and one FunctionFS function, which takes the
// interfaces and passes every request to the device on to the model.
#pragma once

#include "model.h"

#include <string>

// Plugs the chip in: the host sees the device arrive, and the ports run.
// Sets m.ep0 and gadget, the gadget's folder; false, the error logged, if
// the function cannot be mounted or opened.
bool functionfs_plug(model &m, std::string &gadget);
// Unbinds the gadget from the controller: the device is gone from the bus.
void functionfs_unplug(const std::string &gadget);
