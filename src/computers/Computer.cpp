#include "computers/Computer.h"

#include "core/Logger.h"

int Computer::_get_all_dives(std::string&) { return -1; }

int Computer::_dump(std::string&) { return -1; }

Computer::~Computer() {}

ComputerStatus Computer::get_status() { return ComputerStatus(); }

void Computer::cancel() { m_cancel = true; }

void Computer::check_cancel() const {
    if (!m_cancel.load()) return;
    LOG_INFO("Download cancelled");
    throw DownloadCancelled();
}

int Computer::get_all_dives(std::string& xml) {
    check_cancel();
    return _get_all_dives(xml);
}
