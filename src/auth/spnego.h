// SPNEGO (RFC 4178) tokens as far as a Negotiate acceptor needs them: the client's first token
// (the GSS initial-context framing around a NegTokenInit) taken apart to reach the mechanism token,
// and the acceptor's answer (a NegTokenResp, "NegTokenTarg" in older texts) built around the
// mechanism's output token.
//
// The input comes straight from a client's header: every length is checked against the bytes that
// remain, nothing is copied, and no input makes the parser read outside the buffer it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// spnego_parse_init results. 100 to 199: the bytes are no SPNEGO token at all (a bare Kerberos
// token, an NTLMSSP message): the caller may hand them to the mechanism as they are. 200 and
// above: a SPNEGO token that is broken.
enum : int {
    SPNEGO_OK = 0,
    SPNEGO_NOT_FRAMED = 100,    // does not start with the GSS initial-context framing
    SPNEGO_OTHER_MECH = 101,    // framed, but for another mechanism than SPNEGO
    SPNEGO_TRUNCATED = 200,     // a length runs past the end of the input
    SPNEGO_BAD_LENGTH = 201,    // a length encoding DER does not allow (indefinite, over 4 bytes)
    SPNEGO_NOT_INIT = 202,      // SPNEGO, but no NegTokenInit inside
    SPNEGO_BAD_FIELD = 203,     // a field of the NegTokenInit with the wrong type
    SPNEGO_NO_MECH_TOKEN = 204, // a well-formed NegTokenInit without a mechanism token
};

// The parts of a client's NegTokenInit the acceptor uses; views into the parsed input.
struct SpnegoInit {
    std::span<const std::uint8_t> mech_token; // the mechanism's own token (an AP-REQ for Kerberos)
    std::span<const std::uint8_t> first_mech; // DER contents of the client's preferred mechanism OID
};

// Takes a client's first Negotiate token apart. Returns SPNEGO_OK with `out` filled, or one of the
// codes above (`out` then unchanged).
int spnego_parse_init(std::span<const std::uint8_t> token, SpnegoInit *out);

// negState values of a NegTokenResp.
enum : int {
    SPNEGO_ACCEPT_COMPLETED = 0,
    SPNEGO_ACCEPT_INCOMPLETE = 1,
    SPNEGO_REJECT = 2,
};

// Builds the acceptor's NegTokenResp: the state, the mechanism it accepted (DER contents of its
// OID; empty: left out) and the mechanism's output token (empty: left out). Returns 0, or -1 when
// a part is too large to encode (more than 16 MiB).
int spnego_make_targ(int state, std::span<const std::uint8_t> mech, std::span<const std::uint8_t> token,
                     std::vector<std::uint8_t> *out);
