#include "http/headerlog.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HeaderLog, CredentialsAndCookiesNeverShow) {
    std::string shown = header_log_text("GET http://a/ HTTP/1.1\r\n"
                                        "Proxy-Authorization: Negotiate YIIC5QYGKwYBBQUC\r\n"
                                        "authorization: Basic YTpi\r\n"
                                        "Cookie: session=secret\r\n"
                                        "X-Authorization-Hint: shown\r\n"
                                        "\r\n");
    EXPECT_EQ(shown, "GET http://a/ HTTP/1.1\r\n"
                     "Proxy-Authorization: ***\r\n"
                     "authorization: ***\r\n"
                     "Cookie: ***\r\n"
                     "X-Authorization-Hint: shown\r\n"
                     "\r\n");
    EXPECT_EQ(header_log_text(nullptr), "");
    EXPECT_EQ(header_log_text(std::string(20000, 'x').c_str()).size(), 8192u);
}

} // namespace
