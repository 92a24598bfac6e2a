#pragma once
#include <cstddef>
#include <string>

#define NR_DOC_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

// Text helpers shared by the producers of the dive document (the UDCF-dialect XML that one
// download yields). Each producer writes its own envelope and elements with these.
class DiveDocument {
public:
    // The root element, as every producer opens it.
    static constexpr const char* ROOT_OPEN = "<profile udcf='1'>";
    // The closing text of every producer's envelope.
    static constexpr const char* ENVELOPE_CLOSE = "</REPGROUP></profile>";

    // printf-style formatting into a new text.
    static std::string format(const char* fmt, ...) NR_DOC_PRINTF(1, 2);
    // Appends printf-style formatted text to doc.
    static void append(std::string& doc, const char* fmt, ...) NR_DOC_PRINTF(2, 3);

    // Standard stream output of a value: at most six significant digits, no trailing zeros.
    static std::string number(double value);
    static std::string number(int value);
};
