// DNS answers from a categorisation service: MX records read from any bytes, and the category
// files' record lines.
#include "filters/sitemarks.h"
#include "net/dnsmx.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size > DNS_MX_ANSWER_MAX)
        return 0;
    // An exact-size copy, so that a read past the answer's end is caught.
    std::vector<unsigned char> answer(data, data + size);
    std::vector<MxRecord> records;
    std::string problem;
    dns_mx_parse(answer.data(), static_cast<int>(answer.size()), &records, &problem);
    std::string name;
    CategoryScores scores{};
    sitemarks_record_parse(std::string_view(reinterpret_cast<const char *>(data), size), &name, &scores);
    return 0;
}
