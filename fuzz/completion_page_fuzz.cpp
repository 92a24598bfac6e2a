// The completion page fed arbitrary uploaded dive documents: it must always come back as a whole
// page, whatever the document holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "CompletionPage.h"
#include "DiveDocumentReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string xml(reinterpret_cast<const char*>(data), size);
    std::string page = CompletionPage::render("fuzz", DiveDocumentReader::read(xml));
    const std::string end = "</body></html>";
    if (page.size() < end.size() || page.compare(page.size() - end.size(), end.size(), end) != 0) std::abort();
    return 0;
}
