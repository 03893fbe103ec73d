// MX queries through the C library's resolver, with each thread's own resolver state, and a
// bounds-checked reading of their answers: a hostile or broken server's reply (cut short, with
// names that loop or run past its end, longer than the buffer) is refused whole, never read past.
#pragma once

#include <string>
#include <vector>

// Answers are read into a buffer of this size; a longer answer is refused.
constexpr int DNS_MX_ANSWER_MAX = 1024;

struct MxRecord {
    int preference = 0;
    std::string exchange; // without the final dot
};

// The MX records of an answer (`length` bytes), in the order of the message's sections. False,
// with `problem` saying what was wrong, for an answer that cannot be read whole. Pure.
bool dns_mx_parse(const unsigned char *answer, int length, std::vector<MxRecord> *records, std::string *problem);

// Asks for the MX records of `name` (class IN). False when there is no answer (no such name, the
// server does not answer: `problem` empty) or the answer is unreadable or too long (`problem` says
// which). Waits at most as long as resolv.conf's timeout and attempts allow.
bool dns_mx_query(const char *name, std::vector<MxRecord> *records, std::string *problem);
