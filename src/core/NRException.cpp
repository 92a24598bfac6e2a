/*
 * Each constructor stores the text what() returns; with a cause, the cause's own what() text is
 * appended after " --- ".
 */
#include "core/NRException.h"

NRException::NRException() : message("Unqualified VIZ Exception") {}

NRException::NRException(const std::string& message) : message(message) {}

NRException::NRException(const std::string& message, const std::exception& cause)
    : cause(cause), message(message + " --- " + cause.what()) {}

NRException::~NRException() noexcept = default;

const char* NRException::what() const noexcept { return message.c_str(); }
