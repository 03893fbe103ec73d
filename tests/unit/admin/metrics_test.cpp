/*
 * Checks the metrics text writer and the bearer-token test of the admin interface. escape_label
 * escapes backslash, quote and newline, while escape_help leaves quotes alone. A family call
 * writes the HELP and TYPE lines, and each sample writes its name, its labels in braces in the
 * given order, then the value. Token matching accepts only the Bearer scheme, in any case, with
 * exactly the configured token.
 */
#include "admin/metrics.h"

#include <gtest/gtest.h>

TEST(MetricsText, EscapesLabelValuesAndHelpAsTheFormatWants) {
    struct Case {
        const char *raw, *label, *help;
    };
    // For example a"b becomes a\"b as a label value but stays a"b in help text, while a backslash
    // doubles and a newline becomes \n in both.
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"a\"b", "a\\\"b", "a\"b"}, // a quote ends a label value, not a help text
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines", "two\\nlines"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(MetricsText::escape_label(c.raw), c.label) << c.raw;
        EXPECT_EQ(MetricsText::escape_help(c.raw), c.help) << c.raw;
    }
}

TEST(MetricsText, FamilyAndSamples) {
    MetricsText m;
    m.family("korvane_x_total", "counter", "Things.\nCounted.");
    // The largest 64-bit count is printed with all its digits, so integer samples are not rounded
    // through a double.
    m.sample("korvane_x_total", {}, std::uint64_t{18446744073709551615ULL});
    m.sample("korvane_x_total", {{"kind", "a\"b"}, {"result", "hit"}}, std::uint64_t{3});
    // A sample may use a name that has no family call; it gets no HELP or TYPE line, and the
    // double 1.5 is printed as 1.5.
    m.sample("korvane_y_seconds_total", {{"mode", "user"}}, 1.5);
    EXPECT_EQ(m.text(), "# HELP korvane_x_total Things.\\nCounted.\n"
                        "# TYPE korvane_x_total counter\n"
                        "korvane_x_total 18446744073709551615\n"
                        "korvane_x_total{kind=\"a\\\"b\",result=\"hit\"} 3\n"
                        "korvane_y_seconds_total{mode=\"user\"} 1.5\n");
}

TEST(MetricsToken, OnlyTheConfiguredBearerTokenMatches) {
    struct Case {
        const char *authorization;
        const char *token;
        bool matches;
    };
    const Case cases[] = {
        {"Bearer s3cret", "s3cret", true},
        {"bearer   s3cret ", "s3cret", true}, // the scheme ignores case; blanks around are not the token
        {"Bearer s3cre", "s3cret", false},
        {"Bearer s3cretX", "s3cret", false},
        {"Basic s3cret", "s3cret", false},
        {"s3cret", "s3cret", false},
        {"Bearer ", "", false}, // no token configured: nobody is let in by one
        {nullptr, "s3cret", false},
    };
    // A null header stands for a request with no Authorization header at all, which never matches.
    for (const Case &c : cases)
        EXPECT_EQ(metrics_token_matches(c.authorization, c.token), c.matches)
            << (c.authorization ? c.authorization : "(none)") << " / " << c.token;
}
