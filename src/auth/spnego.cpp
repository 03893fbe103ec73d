#include "auth/spnego.h"

namespace {

using Bytes = std::span<const std::uint8_t>;

// DER contents of 1.3.6.1.5.5.2, the SPNEGO mechanism.
constexpr std::uint8_t SPNEGO_OID[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};

// The largest length spnego_make_targ writes: a Negotiate header never comes near it, and four
// length bytes always suffice below it.
constexpr std::size_t ENCODE_MAX = 16u << 20;

// A cursor over DER input. Every read checks what remains; a failed read leaves an error code and
// makes every later read fail too, so callers check once at the end of a step.
struct Reader {
    Bytes rest;
    int error = 0;

    bool at_end() const { return rest.empty(); }

    // Reads one element whose identifier octet is `tag`; its contents in *contents.
    bool element(std::uint8_t tag, Bytes *contents, int wrong_tag) {
        if (error)
            return false;
        if (rest.empty()) {
            error = SPNEGO_TRUNCATED;
            return false;
        }
        if (rest[0] != tag) {
            error = wrong_tag;
            return false;
        }
        std::size_t at = 1;
        if (at >= rest.size()) {
            error = SPNEGO_TRUNCATED;
            return false;
        }
        std::size_t length = rest[at++];
        if (length & 0x80) {
            std::size_t count = length & 0x7f;
            // 0x80 is the indefinite form, which DER forbids; more than 4 bytes is no header's.
            if (count == 0 || count > 4) {
                error = SPNEGO_BAD_LENGTH;
                return false;
            }
            if (count > rest.size() - at) {
                error = SPNEGO_TRUNCATED;
                return false;
            }
            length = 0;
            for (std::size_t i = 0; i < count; i++)
                length = (length << 8) | rest[at++];
        }
        if (length > rest.size() - at) {
            error = SPNEGO_TRUNCATED;
            return false;
        }
        *contents = rest.subspan(at, length);
        rest = rest.subspan(at + length);
        return true;
    }

    // The identifier octet of the next element, or -1 at the end.
    int peek() const { return error || rest.empty() ? -1 : rest[0]; }
};

bool same(Bytes a, Bytes b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return false;
    return true;
}

// The NegTokenInit SEQUENCE: mechTypes [0], reqFlags [1], mechToken [2], mechListMIC [3], each
// optional but in this order.
int parse_neg_token_init(Bytes sequence, SpnegoInit *out) {
    Reader r{sequence};
    SpnegoInit found;
    if (r.peek() == 0xa0) {
        Bytes types, list, oid;
        r.element(0xa0, &types, SPNEGO_BAD_FIELD);
        Reader t{types};
        t.element(0x30, &list, SPNEGO_BAD_FIELD);
        Reader l{list};
        if (!l.at_end() && l.element(0x06, &oid, SPNEGO_BAD_FIELD))
            found.first_mech = oid;
        if (t.error || l.error)
            return t.error ? t.error : l.error;
    }
    if (r.peek() == 0xa1) {
        Bytes flags;
        r.element(0xa1, &flags, SPNEGO_BAD_FIELD);
    }
    if (r.peek() == 0xa2) {
        Bytes wrapped, token;
        r.element(0xa2, &wrapped, SPNEGO_BAD_FIELD);
        Reader w{wrapped};
        if (w.element(0x04, &token, SPNEGO_BAD_FIELD))
            found.mech_token = token;
        if (w.error)
            return w.error;
    }
    if (r.error)
        return r.error;
    if (found.mech_token.empty())
        return SPNEGO_NO_MECH_TOKEN;
    *out = found;
    return SPNEGO_OK;
}

// Appends a DER length.
void put_length(std::vector<std::uint8_t> *out, std::size_t length) {
    if (length < 0x80) {
        out->push_back(static_cast<std::uint8_t>(length));
        return;
    }
    int bytes = length > 0xffffff ? 4 : length > 0xffff ? 3 : length > 0xff ? 2 : 1;
    out->push_back(static_cast<std::uint8_t>(0x80 | bytes));
    for (int i = bytes - 1; i >= 0; i--)
        out->push_back(static_cast<std::uint8_t>(length >> (8 * i)));
}

void put(std::vector<std::uint8_t> *out, std::uint8_t tag, Bytes contents) {
    out->push_back(tag);
    put_length(out, contents.size());
    out->insert(out->end(), contents.begin(), contents.end());
}

} // namespace

int spnego_parse_init(std::span<const std::uint8_t> token, SpnegoInit *out) {
    Reader outer{token};
    if (outer.peek() != 0x60)
        return SPNEGO_NOT_FRAMED;
    Bytes framed, oid, init;
    if (!outer.element(0x60, &framed, SPNEGO_NOT_FRAMED))
        return outer.error;
    Reader inner{framed};
    // A bare Kerberos token has the same framing with its own OID: that is not ours to parse.
    if (!inner.element(0x06, &oid, SPNEGO_NOT_FRAMED))
        return inner.error == SPNEGO_TRUNCATED ? SPNEGO_TRUNCATED : SPNEGO_NOT_FRAMED;
    if (!same(oid, SPNEGO_OID))
        return SPNEGO_OTHER_MECH;
    Bytes sequence;
    if (!inner.element(0xa0, &init, SPNEGO_NOT_INIT))
        return inner.error;
    Reader choice{init};
    if (!choice.element(0x30, &sequence, SPNEGO_NOT_INIT))
        return choice.error;
    return parse_neg_token_init(sequence, out);
}

int spnego_make_targ(int state, std::span<const std::uint8_t> mech, std::span<const std::uint8_t> token,
                     std::vector<std::uint8_t> *out) {
    if (mech.size() > ENCODE_MAX || token.size() > ENCODE_MAX)
        return -1;
    std::vector<std::uint8_t> fields, part;
    const std::uint8_t enumerated[] = {0x0a, 0x01, static_cast<std::uint8_t>(state)};
    put(&fields, 0xa0, enumerated);
    if (!mech.empty()) {
        put(&part, 0x06, mech);
        put(&fields, 0xa1, part);
    }
    if (!token.empty()) {
        part.clear();
        put(&part, 0x04, token);
        put(&fields, 0xa2, part);
    }
    std::vector<std::uint8_t> sequence;
    put(&sequence, 0x30, fields);
    out->clear();
    put(out, 0xa1, sequence);
    return 0;
}
