#include "net/dnsmx.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

bool dns_mx_parse(const unsigned char *answer, int length, std::vector<MxRecord> *records, std::string *problem) {
    records->clear();
    ns_msg msg;
    // ns_initparse walks every section once: an answer cut short, or with a record running past its
    // end, is refused here as a whole.
    if (length <= 0 || ns_initparse(answer, length, &msg) < 0) {
        *problem = "the answer is cut short or malformed";
        return false;
    }
    for (ns_sect section : {ns_s_an, ns_s_ns, ns_s_ar}) {
        int count = ns_msg_count(msg, section);
        for (int i = 0; i < count; i++) {
            ns_rr rr;
            if (ns_parserr(&msg, section, i, &rr) < 0) {
                *problem = "a record of the answer cannot be read";
                return false;
            }
            if (ns_rr_type(rr) != ns_t_mx)
                continue;
            int rdlength = ns_rr_rdlen(rr);
            if (rdlength < 3) {
                *problem = "an MX record is too short";
                return false;
            }
            const unsigned char *rdata = ns_rr_rdata(rr);
            char exchange[NS_MAXDNAME];
            // dn_expand stops at the message's end and at compression pointers that loop.
            int used = dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 2, exchange, sizeof exchange);
            if (used < 0 || used > rdlength - 2) {
                *problem = "an MX exchange name cannot be read (cut short or looping)";
                return false;
            }
            records->push_back({static_cast<int>(ns_get16(rdata)), exchange});
        }
    }
    return true;
}

namespace {

// Each thread asks through its own resolver state, read from resolv.conf on its first question.
struct ResolverState {
    struct __res_state res {};
    bool ready = false;
    ~ResolverState() {
        if (ready)
            res_nclose(&res);
    }
};

} // namespace

bool dns_mx_query(const char *name, std::vector<MxRecord> *records, std::string *problem) {
    records->clear();
    problem->clear();
    static thread_local ResolverState resolver;
    if (!resolver.ready) {
        if (res_ninit(&resolver.res) != 0) {
            *problem = "the resolver could not be set up";
            return false;
        }
        resolver.ready = true;
    }
    unsigned char answer[DNS_MX_ANSWER_MAX];
    int length = res_nquery(&resolver.res, name, ns_c_in, ns_t_mx, answer, sizeof answer);
    if (length < 0)
        return false;
    // The resolver reports the length the server sent, which may exceed what it kept.
    if (length > DNS_MX_ANSWER_MAX) {
        *problem = "the answer of " + std::to_string(length) + " bytes is longer than " +
                   std::to_string(DNS_MX_ANSWER_MAX);
        return false;
    }
    return dns_mx_parse(answer, length, records, problem);
}
