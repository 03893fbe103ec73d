/*
 * Fetches a configuration document by URL and, on a 200 answer, passes a copy of its body to
 * config_text_load with the URL as its source name.
 */
#include "app/configurl.h"

#include "config/configfile.h"
#include "pipeline/upstream.h"
#include "http/header.h"
#include "http/url.h"
#include "runtime/log.h"
#include "net/filebuf.h"

#include <memory>
#include <string>

int config_url_load(const char *url, int flag) {
    URL *parsed = url_parse(url);
    std::unique_ptr<HTTPRESPONSE> response = parsed ? http_fetch(parsed) : nullptr;
    url_free(parsed);
    // A failed parse or fetch counts as status 0, so it takes the same error path as a non-200
    // answer; the log line says which of the two happened.
    int status = response ? response->header->status : 0;
    if (status != 200) {
        putlog(LOG_ERROR, "unable to load configuration from %s: %s", url,
               response ? "the server did not answer 200" : "the URL could not be fetched");
        return 0;
    }
    std::string text(response->body.data(), response->body.len());
    response.reset(); // the copy is all the load needs
    return config_text_load(text, flag, url);
}
