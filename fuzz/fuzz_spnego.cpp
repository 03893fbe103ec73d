// A client's first Negotiate token: the SPNEGO framing and NegTokenInit taken apart, and the
// acceptor's answer built around whatever mechanism token came out of it.
#include "auth/spnego.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    SpnegoInit init;
    if (spnego_parse_init({data, size}, &init) == SPNEGO_OK) {
        std::vector<std::uint8_t> answer;
        spnego_make_targ(SPNEGO_ACCEPT_COMPLETED, init.first_mech, init.mech_token, &answer);
        // What we build must parse back the way a client would read it: never past its own end.
        SpnegoInit again;
        spnego_parse_init(answer, &again);
    }
    return 0;
}
