#include "admin/diagpages.h"

#include "client_support.h"
#include "http/header.h"
#include "http/htmlstream.h"
#include "pipeline/connection.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

// The rows show_htmltree_node draws for a document: (indentation in pixels, cell text).
std::vector<std::pair<int, std::string>> tree_rows(const std::string &html) {
    HTMLStream stream;
    stream.Add(html.data(), static_cast<unsigned>(html.size()));
    stream.Add(nullptr, 0);
    std::string page;
    show_htmltree_node(page, stream.root(), 0);
    std::vector<std::pair<int, std::string>> rows;
    static const std::regex row(R"re(<tr><td width="(\d+)"></td><td>(.*?)</td></tr></table></td></tr>\n)re");
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it)
        rows.emplace_back(std::stoi((*it)[1]), (*it)[2]);
    return rows;
}

} // namespace

TEST(DiagPages, HtmlTreeRowsFollowTheNesting) {
    using Rows = std::vector<std::pair<int, std::string>>;
    struct Case {
        const char *html;
        Rows rows;
    } cases[] = {
        // The closing tag finds "p" without a predecessor: nothing is folded.
        {"<p>a</p>", {{0, "p "}, {0, "\"a\""}}},
        // "b" adopts "i" and what follows it; the closing "b" then folds nothing.
        {"<b><i>x</i></b>", {{0, "b "}, {36, "i "}, {36, "\"x\""}}},
        // Two levels: "div" takes "ul" and the rest, "ul" takes "li" and its text.
        {"<div><ul><li>one</li></ul></div>", {{0, "div "}, {36, "ul "}, {72, "li "}, {72, "\"one\""}}},
        // Attributes in order; entities and quotes in values and texts are shown as written.
        {"<a href=\"/x?a=1&b='2'\" title=q>t &amp; \"u\"</a>",
         {{0, "a href=\"/x?a=1&amp;b=&#39;2&#39;\" title=\"q\" "},
          {0, "\"t&nbsp;&amp;amp;&nbsp;&quot;u&quot;\""}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(tree_rows(c.html), c.rows) << c.html;
}

TEST(DiagPages, LimitsShowsEachLimitAndUnlimitedAsTheLargest) {
    settings_reset();
    CONNECTION_T c;
    c.request = http_header_parse_request("GET http://a.test/page?x HTTP/1.1\r\nHost: a.test\r\n\r\n");
    ASSERT_NE(c.request, nullptr);
    c.download_limit = 1048576;
    Client client(&c);
    limits_show(&c);
    std::string answer = client.received();
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer;
    EXPECT_NE(answer.find("<title>Transfer limits for a.test/page?x</title>"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<tr><td>Download limit</td><td>1.0 MB</td></tr>"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<tr><td>Upload limit</td><td>4.0 GB</td></tr>"), std::string::npos) << answer;
    connection_reset_request(&c);
}
