#include "config/configfile.h"

#include "config/section.h"
#include "config/xml.h"
#include "runtime/log.h"

#include <atomic>
#include <cstring>

// Loads every section from the current document; documentlock is held.
static int load_sections_unlocked(int flag) {
    int flawed = 0;
    for (auto &[name, section] : Section::map()) {
        try {
            flawed += section->load(values_document(), flag);
        } catch (const ConfigError &) {
            // no element for this section: it keeps its values
        }
    }
    return flawed == 0 ? 1 : 0;
}

// Makes `loaded` the current document and loads every section from it; documentlock is held.
static int document_install(XmlDocument &loaded, int flag) {
    values_document() = std::move(loaded);
    return load_sections_unlocked(flag);
}

static std::atomic<config_url_loader_fn> url_loader{nullptr};

void config_url_loader_set(config_url_loader_fn loader) { url_loader = loader; }

static bool is_url(const char *path) {
    const char *colon = std::strchr(path, ':');
    return colon && colon != path && colon[1] != '\0';
}

int config_load(int flag, const char *path) {
    if (is_url(path)) {
        config_url_loader_fn loader = url_loader;
        if (loader)
            return loader(path, flag);
        putlog(LOG_ERROR, "unable to load configuration from %s: %s", path, "the URL could not be fetched");
        return 0;
    }
    std::lock_guard guard(documentlock);
    XmlDocument loaded;
    std::string error;
    if (!loaded.load_file(path, &error)) {
        putlog(LOG_ERROR, "unable to load configuration file %s: %s", path, error.c_str());
        return 0;
    }
    return document_install(loaded, flag);
}

int config_text_load(const std::string &text, int flag, const char *source) {
    std::lock_guard guard(documentlock);
    XmlDocument loaded;
    std::string error;
    if (!loaded.load_text(text, &error)) {
        putlog(LOG_ERROR, "unable to load configuration from %s: %s", source, error.c_str());
        return 0;
    }
    return document_install(loaded, flag);
}

void config_xml_build() {
    for (auto &[name, section] : Section::map())
        section->save(values_document());
}

bool config_save(const char *path) {
    std::lock_guard guard(documentlock);
    config_xml_build();
    return values_document().save_file(path);
}
