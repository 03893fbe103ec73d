// Header blocks as logs may show them: the log ring is readable in the web interface, so the
// values of credentials and cookies never reach it.
#pragma once

#include <string>

// A raw header block (null: "") with the values of Authorization, Proxy-Authorization, Cookie and
// Set-Cookie, and the password of a login in the request line's URL, replaced by "***", cut after
// 8 KiB.
std::string header_log_text(const char *raw);
