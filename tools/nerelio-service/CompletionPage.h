#pragma once
#include <string>

#include "DiveDocumentReader.h"

// The page an upload's completion address shows: a table of the uploaded dives and each dive's
// depth profile as inline SVG. Self-contained (no scripts, no outside resources); every text that
// came with the upload is escaped.
class CompletionPage {
public:
    static std::string render(const std::string& computerModel, const DiveDocumentReader::Document& doc);
    // The depth profile of one dive; a short note instead when it has no depths.
    static std::string profileChart(const DiveDocumentReader::Dive& dive, size_t number);
    static std::string escape(const std::string& text);
};
