// A hostile config.xml loaded against the shipped section.xml.
#include "config/section.h"
#include "app/sections.h"
#include "config/xml.h"
#include "runtime/settings.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#ifndef KORVANE_SOURCE_DIR
#error "KORVANE_SOURCE_DIR must name the source tree"
#endif

// Runs once, before any input: it resets the settings, loads the shipped section.xml and aborts if
// that fails, and only then creates the sections.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    settings_reset();
    std::string error;
    if (!schema_load_file(KORVANE_SOURCE_DIR "/etc/section.xml", &error))
        std::abort();
    sections_create();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    XmlDocument document;
    std::string error;
    // Input that is not well-formed XML, or has no root element, is dropped before any section
    // sees it.
    if (!document.load_text(std::string(reinterpret_cast<const char *>(data), size), &error) || !document.root())
        return 0;
    for (auto &[name, section] : Section::map()) {
        try {
            // Every section loads from the same document, and each ConfigError is caught per
            // section, so one refusal does not stop the remaining sections from being tried.
            section->load(document, 1);
        } catch (const ConfigError &) {
            // the document has no element for this section
        }
    }
    return 0;
}
