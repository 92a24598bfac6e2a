#pragma once
#include <string>

#include "api/ServiceRefusal.h"

// The service no longer accepts the session (HTTP 401 or 403): the diver must sign in again.
class SessionRefused : public ServiceRefusal {
public:
    explicit SessionRefused(const std::string& message, int status = 401)
        : ServiceRefusal(message, status) {}
};
