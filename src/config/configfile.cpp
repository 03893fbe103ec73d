#include "config/configfile.h"

#include "config/section.h"
#include "config/xml.h"
#include "http/header.h"
#include "http/url.h"
#include "logging/log.h"
#include "net/filebuf.h"
#include "pipeline/upstream.h"

#include <cstring>
#include <string>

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

static bool is_url(const char *path) {
    const char *colon = std::strchr(path, ':');
    return colon && colon != path && colon[1] != '\0';
}

int config_load(int flag, const char *path) {
    if (is_url(path))
        return config_url_load(path, flag);
    std::lock_guard guard(documentlock);
    XmlDocument loaded;
    std::string error;
    if (!loaded.load_file(path, &error)) {
        putlog(LOG_ERROR, "unable to load configuration file %s: %s", path, error.c_str());
        return 0;
    }
    values_document() = std::move(loaded);
    return load_sections_unlocked(flag);
}

int config_url_load(const char *url, int flag) {
    URL *parsed = url_parse(url);
    HTTPRESPONSE *response = parsed ? http_fetch(parsed) : nullptr;
    url_free(parsed);
    int status = response ? response->header->status : 0;
    if (status != 200) {
        putlog(LOG_ERROR, "unable to load configuration from %s: %s", url,
               response ? "the server did not answer 200" : "the URL could not be fetched");
        httpresponse_free(response);
        return 0;
    }
    std::string text(response->body->data(), response->body->len());
    httpresponse_free(response);
    std::lock_guard guard(documentlock);
    XmlDocument loaded;
    std::string error;
    if (!loaded.load_text(text, &error)) {
        putlog(LOG_ERROR, "unable to load configuration from %s: %s", url, error.c_str());
        return 0;
    }
    values_document() = std::move(loaded);
    return load_sections_unlocked(flag);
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
