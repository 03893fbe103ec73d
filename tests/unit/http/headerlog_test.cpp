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
    // The password of a URL's login, in a request line; a status line is left alone.
    const char *lines[][2] = {
        {"GET ftp://alice:s3cret@files.test/a.txt HTTP/1.1\r\n",
         "GET ftp://alice:***@files.test/a.txt HTTP/1.1\r\n"},
        {"GET ftp://alice:p@ss:w@host:2121 HTTP/1.1\n", "GET ftp://alice:***@host:2121 HTTP/1.1\n"},
        {"GET http://a.test/x@y:z HTTP/1.1", "GET http://a.test/x@y:z HTTP/1.1"},
        {"GET ftp://anonymous@a.test/ HTTP/1.1", "GET ftp://anonymous@a.test/ HTTP/1.1"},
        {"HTTP/1.1 302 Found\r\n", "HTTP/1.1 302 Found\r\n"},
    };
    for (const auto &line : lines)
        EXPECT_EQ(header_log_text(line[0]), line[1]);
    EXPECT_EQ(header_log_text(nullptr), "");
    EXPECT_EQ(header_log_text(std::string(20000, 'x').c_str()).size(), 8192u);
}

} // namespace
