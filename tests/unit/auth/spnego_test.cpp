/*
 * Checks the SPNEGO parser and the builder of the acceptor's answer against DER tokens assembled
 * by hand. tlv and cat make elements and join them. framed wraps NegTokenInit fields in the
 * initial framing with an OID. mech_types and mech_token make the optional mechanism list and the
 * required mechanism token. The parse tests check the views set on success, and that each foreign
 * or broken token gets its own result code with the output left as it was. The builder tests
 * compare whole byte sequences, long length forms included.
 */
#include "auth/spnego.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One DER element; lengths in the short or long form as the size needs.
Bytes tlv(std::uint8_t tag, const Bytes &body) {
    Bytes out{tag};
    std::size_t n = body.size();
    // Short form: one length byte. From 0x80 up, a marker byte gives the count of length bytes
    // that follow; 300, for example, becomes 0x82 0x01 0x2c.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes SPNEGO_OID = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
const Bytes KRB5_OID = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};

// A client's first token around `fields` (the NegTokenInit's contents).
Bytes framed(const Bytes &fields, const Bytes &oid = SPNEGO_OID) {
    return tlv(0x60, cat({tlv(0x06, oid), tlv(0xa0, tlv(0x30, fields))}));
}

Bytes mech_types() { return tlv(0xa0, tlv(0x30, tlv(0x06, KRB5_OID))); }
Bytes mech_token(const Bytes &token) { return tlv(0xa2, tlv(0x04, token)); }

TEST(Spnego, ParsesWhatClientsSend) {
    Bytes ap_req(300, 0x6e); // long enough for the long length form at every level
    SpnegoInit init; // views into the token parsed
    // init's spans point into full, so full has to outlive every check on them.
    Bytes full = framed(cat({mech_types(), tlv(0xa1, {0x03, 0x01, 0x00}), mech_token(ap_req)}));
    ASSERT_EQ(spnego_parse_init(full, &init), SPNEGO_OK);
    EXPECT_EQ(Bytes(init.mech_token.begin(), init.mech_token.end()), ap_req);
    EXPECT_EQ(Bytes(init.first_mech.begin(), init.first_mech.end()), KRB5_OID);

    // Optional fields may be absent; only the mechanism token is needed.
    Bytes bare = framed(mech_token({1, 2, 3}));
    ASSERT_EQ(spnego_parse_init(bare, &init), SPNEGO_OK);
    EXPECT_EQ(init.mech_token.size(), 3u);
    // With no mechanism list there is no first mechanism, so that view stays empty.
    EXPECT_TRUE(init.first_mech.empty());
}

TEST(Spnego, TellsForeignTokensFromBrokenOnes) {
    Bytes ntlmssp = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0};
    Bytes good = framed(cat({mech_types(), mech_token({9, 9})}));
    Bytes cut(good.begin(), good.end() - 1);
    Bytes indefinite = good;
    // The byte after the outer tag becomes 0x80, the indefinite-length form, which DER does not
    // allow.
    indefinite[1] = 0x80;
    // 0x85 announces five length bytes, more than the parser accepts.
    Bytes five_byte_length = {0x60, 0x85, 0, 0, 0, 0, 1};
    // Four length bytes give a huge length against a seven-byte token, so this is truncation, not
    // a bad length.
    Bytes huge_length = {0x60, 0x84, 0xff, 0xff, 0xff, 0xff, 0x06};
    struct Case {
        const char *what;
        Bytes token;
        int expected;
    } cases[] = {
        {"empty", {}, SPNEGO_NOT_FRAMED},
        {"NTLMSSP message", ntlmssp, SPNEGO_NOT_FRAMED},
        {"bare Kerberos token", tlv(0x60, cat({tlv(0x06, KRB5_OID), {0x01, 0x00, 0x6e}})), SPNEGO_OTHER_MECH},
        {"framing without an OID", tlv(0x60, {0x05, 0x00}), SPNEGO_NOT_FRAMED},
        {"last byte missing", cut, SPNEGO_TRUNCATED},
        {"length past the end", huge_length, SPNEGO_TRUNCATED},
        {"indefinite length", indefinite, SPNEGO_BAD_LENGTH},
        {"five length bytes", five_byte_length, SPNEGO_BAD_LENGTH},
        {"NegTokenResp where an init belongs",
         tlv(0x60, cat({tlv(0x06, SPNEGO_OID), tlv(0xa1, tlv(0x30, {}))})), SPNEGO_NOT_INIT},
        {"no mechanism token", framed(mech_types()), SPNEGO_NO_MECH_TOKEN},
        {"mechanism token not an octet string", framed(tlv(0xa2, tlv(0x02, {1}))), SPNEGO_BAD_FIELD},
        {"inner length past its parent", framed(tlv(0xa2, {0x04, 0x05, 1})), SPNEGO_TRUNCATED},
    };
    for (const Case &c : cases) {
        SpnegoInit init;
        // mech_token starts out pointing at ntlmssp, so a failing parse can be caught if it
        // rewrites the output.
        init.mech_token = std::span<const std::uint8_t>(ntlmssp);
        EXPECT_EQ(spnego_parse_init(c.token, &init), c.expected) << c.what;
        if (c.expected != SPNEGO_OK) {
            EXPECT_EQ(init.mech_token.data(), ntlmssp.data()) << c.what << ": output changed on failure";
        }
    }
}

TEST(Spnego, BuildsTheAcceptorsAnswer) {
    Bytes out;
    ASSERT_EQ(spnego_make_targ(SPNEGO_ACCEPT_COMPLETED, KRB5_OID, Bytes{0xaa, 0xbb}, &out), 0);
    Bytes expected = tlv(0xa1, tlv(0x30, cat({tlv(0xa0, {0x0a, 0x01, 0x00}), tlv(0xa1, tlv(0x06, KRB5_OID)),
                                              tlv(0xa2, tlv(0x04, {0xaa, 0xbb}))})));
    EXPECT_EQ(out, expected);

    // Without a mechanism or a token those fields are left out; a long token takes the long form.
    ASSERT_EQ(spnego_make_targ(SPNEGO_REJECT, {}, {}, &out), 0);
    // Only the result field remains; its enumerated value follows from the state passed in.
    EXPECT_EQ(out, tlv(0xa1, tlv(0x30, tlv(0xa0, {0x0a, 0x01, 0x02}))));
    Bytes big(70000, 7);
    ASSERT_EQ(spnego_make_targ(SPNEGO_ACCEPT_INCOMPLETE, {}, big, &out), 0);
    // a1 83 <3 bytes> 30 83 <3 bytes> a0 03 0a 01 01 a2 83 <3> 04 83 <3> token
    ASSERT_EQ(out.size(), 70000u + 5 + 5 + 5 + 5 + 5);
    EXPECT_EQ(out[1], 0x83);
    EXPECT_EQ(out[out.size() - 70001], 0x70); // low byte of the token's length, 70000 = 0x011170
}

} // namespace
