/*
 * Builds a Bluetooth failure that carries its message and its kind.
 */
#include "platform/BluezError.h"

BluezError::BluezError(Kind kind, const std::string& message) : NRException(message), m_kind(kind) {}

BluezError::~BluezError() noexcept = default;
