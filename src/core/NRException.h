#pragma once
#include <exception>
#include <string>

// The one exception type the program's own code throws; what() is meant for the user.
class NRException : public std::exception {
public:
    NRException();
    explicit NRException(const std::string& message);
    NRException(const std::string& message, const std::exception& cause);
    ~NRException() noexcept override;
    const char* what() const noexcept override;

private:
    std::exception cause;
    std::string message;
};
