// CONNECTION_T: the record carried through every stage of a client connection.
//
// Members arrive with the subsystems that use them; they are grouped by lifetime.
#pragma once

#include "config/values.h"

struct CONNECTION_T {
    // ---- per request: reset before each request on a kept-alive connection ----
    StringList profiles;      // profile names the request has earned
    StringList ldap_profiles; // profile names from the user's directory groups
    int connect_timeout = 60; // seconds, from the general section
    int timeout = 60;
    int keepalive_timeout = 60;
};
