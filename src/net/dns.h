// Name resolution through the C library's reentrant resolver, with a process-wide cache that
// serves each answer for 360 seconds.
//
// The cache is global->dnscache (8,111 buckets, keyed by the lower-cased host name, values the
// dotted-decimal address text, stamp the insertion time), guarded by global->dnscache_lock. That
// lock is held only for table work, never across a resolver call. Every function here may be
// called from any thread once dnscache_init has run.
#pragma once

#include <ctime>

// One IPv4 address. Plain record; owned by the caller and released with hostent_free.
struct HOSTENT {
    char *addr; // 4 bytes, network order
    int length; // 4
};

// Seconds an answer is served from the cache after its insertion.
constexpr unsigned DNS_CACHE_AGE = 360;
// Buckets of the cache table.
constexpr int DNS_CACHE_BUCKETS = 8111;
// Longest host name the resolver is asked about; longer names fail as unresolvable.
constexpr unsigned DNS_NAME_MAX = 253;

// Creates global->dnscache (global must exist); does nothing when it already exists. Called by
// config() before any thread resolves.
void dnscache_init();
// True when text is a dotted IPv4 address as inet_pton(AF_INET) reads it; null is not.
bool isip(const char *text);
// Resolves host: dotted IPv4 text directly (never cached or counted), else from the cache or the
// resolver. Returns the first IPv4 address, owned by the caller, or null when the name does not
// resolve (failures are not cached).
HOSTENT *net_dns(const char *host);
// Drops host from the cache so that the next lookup asks the resolver; null, empty or dotted IPv4
// text does nothing.
void net_dns_purge(const char *host);
// Timer callback (every 60 seconds): removes entries older than DNS_CACHE_AGE. Takes the lock.
void dnscache_clean(void *);
// Asks the resolver, bypassing the cache. Returns the first IPv4 address of the answer, owned by
// the caller, or null (no answer, a name longer than DNS_NAME_MAX, or an answer that does not fit
// the resolver's work area even at its largest).
HOSTENT *p_gethostbyname(const char *host);
// Frees the address and the record; null does nothing, a record without address is fatal.
void hostent_free(HOSTENT *entry);

// Makes the cache read its clock as `now` (0 goes back to the system clock). Tests only.
void dns_clock_for_test(std::time_t now);
