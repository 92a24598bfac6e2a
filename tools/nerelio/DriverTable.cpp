/*
 * Gathers the dive-computer drivers in one place. catalogue() joins the two native drivers'
 * support lists and then the library's, whose list is added only when ComputerLibdc::support()
 * does not throw. createDriver() maps a type key to a new driver, and emulatorNames() pairs with
 * createEmulator() for the emulators.
 */
#include "DriverTable.h"

#include "core/NRException.h"
#include "libdc/ComputerLibdc.h"
#include "native/ComputerMares.h"
#include "native/ComputerSuunto.h"
#include "native/DeviceMaresEmu.h"
#include "native/DeviceSuuntoEmu.h"

std::vector<ComputerSupport> catalogue() {
    std::vector<ComputerSupport> all;
    for (const ComputerSupportList* list : {ComputerSuunto::support(), ComputerMares::support()})
        all.insert(all.end(), list->begin(), list->end());
    // The library's models, when a library is found.
    try {
        const ComputerSupportList* list = ComputerLibdc::support();
        all.insert(all.end(), list->begin(), list->end());
    } catch (const std::exception&) {
    }
    return all;
}

Computer* createDriver(const std::string& type, const std::string& port) {
    if (type == "SUUNTO") return new ComputerSuunto(port);
    // The EMU keys build the same driver with an empty port, which selects its emulator.
    if (type == "SUUNTO EMU") return new ComputerSuunto("");
    if (type == "MARES") return new ComputerMares(port);
    if (type == "MARES EMU") return new ComputerMares("");
    // Any key starting with "LDC " goes to the library driver, which receives the whole key.
    if (type.compare(0, 4, "LDC ") == 0) return new ComputerLibdc(type, port);
    throw NRException("ComputerFactory::createComputer : Computer requested unknown : " + type);
}

std::vector<std::string> emulatorNames() { return {"suunto", "mares"}; }

Device* createEmulator(const std::string& name) {
    if (name == "suunto") return new DeviceSuuntoEmu();
    if (name == "mares") return new DeviceMaresEmu();
    return nullptr;
}
