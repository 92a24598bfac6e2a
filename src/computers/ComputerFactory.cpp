#include "computers/ComputerFactory.h"

#include "core/Logger.h"
#include "core/NRException.h"
#include "libdc/ComputerLibdc.h"
#include "native/ComputerMares.h"
#include "native/ComputerSuunto.h"

void ListTTY(std::vector<std::string>&, std::vector<std::string>&) {}

std::string knownPortName(const std::string& name) { return name; }

ComputerFactory::ComputerFactory() {}

std::map<std::string, std::string> ComputerFactory::allPorts() { return {}; }

std::map<std::string, std::string> ComputerFactory::knownPorts() { return {}; }

std::string ComputerFactory::detectConnectedDevice(const std::string&) {
    NR_THROW("Not found");
}

bool ComputerFactory::isComputerPluggedin() { return false; }

Computer* ComputerFactory::createComputer(const std::string& type, const std::string& port) {
    if (type == "SUUNTO") return new ComputerSuunto(port);
    if (type == "SUUNTO EMU") return new ComputerSuunto("");
    if (type == "MARES") return new ComputerMares(port);
    if (type == "MARES EMU") return new ComputerMares("");
    if (type.compare(0, 4, "LDC ") == 0) return new ComputerLibdc(type, port);
    throw NRException("ComputerFactory::createComputer : Computer requested unknown : " + type);
}
