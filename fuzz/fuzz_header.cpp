// Request and response header blocks as clients and origins could send them.
#include "http/header.h"
#include "pipeline/connection.h"
#include "pipeline/urlcommand.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    int result = 0;
    if (HEADER *request = http_header_parse_request(text.c_str(), &result)) {
        HEADER *copy = http_header_dup(request);
        header_complete(copy);
        CONNECTION_T c; // URL commands come out of the host, the Host header, the path and the Referer
        c.request = request;
        url_command_extract(&c);
        url_command_create(c.url_commands);
        if (request->type == HEADER_TYPE_ORIGIN)
            header_take_host(request);
        c.request = nullptr;
        http_header_free(copy);
        http_header_free(request);
    }
    if (HEADER *response = http_header_parse_response(text.c_str(), &result)) {
        header_reusable(response);
        http_header_free(response);
    }
    header_length(text.c_str(), text.size());
    return 0;
}
