#pragma once
#include <string>
#include <vector>

#include "computers/Computer.h"
#include "native/Device.h"

// The drivers the tool knows. Each driver adds its catalogue, its type keys and its emulator
// here, and nowhere else.

// Every driver's catalogue entries, in catalogue order.
std::vector<ComputerSupport> catalogue();

// A new driver for the type key (an empty port selects the emulator for the EMU keys); throws
// NRException for an unknown key.
Computer* createDriver(const std::string& type, const std::string& port);

// The names accepted by "simulate", and a new emulator for one of them (nullptr when unknown).
std::vector<std::string> emulatorNames();
Device* createEmulator(const std::string& name);
