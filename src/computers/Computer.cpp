#include "computers/Computer.h"

int Computer::_get_all_dives(std::string&) { return -1; }

int Computer::_dump(std::string&) { return -1; }

Computer::~Computer() {}

ComputerStatus Computer::get_status() { return ComputerStatus(); }

void Computer::cancel() {}

int Computer::get_all_dives(std::string& xml) { return _get_all_dives(xml); }
