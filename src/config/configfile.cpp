#include "config/configfile.h"

#include <mutex>
#include <pugixml.hpp>

// The parsed schema, kept for the life of the process.
static pugi::xml_document sectionxml;

// The current values document; documentlock is held for the whole of every load and save.
static std::mutex documentlock;
static pugi::xml_document document;

// White space in values is data (multi-line texts, blank-only values): keep it.
static constexpr unsigned PARSE_OPTIONS = pugi::parse_default | pugi::parse_ws_pcdata_single;

bool section_schema_load(const char *path, std::string *error) {
    pugi::xml_parse_result result = sectionxml.load_file(path, PARSE_OPTIONS);
    if (!result) {
        *error = result.description();
        return false;
    }
    return true;
}

int config_load(int flag, const char *path) {
    (void)flag; // entries arrive with the section model
    std::lock_guard guard(documentlock);
    pugi::xml_document loaded;
    if (!loaded.load_file(path, PARSE_OPTIONS))
        return 0;
    document.reset(loaded);
    return 1;
}
