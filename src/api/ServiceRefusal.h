#pragma once
#include <string>

#include "core/NRException.h"

// The service answered and refused: what() is the service's own message, or a text naming the
// status when it gave none. Not an unexpected error: the windows show it as it is.
class ServiceRefusal : public NRException {
public:
    explicit ServiceRefusal(const std::string& message, int status = 0)
        : NRException(message), m_status(status) {}
    int status() const { return m_status; }

private:
    int m_status;
};
