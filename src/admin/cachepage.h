// The "cache" URL command's page: what the cache holds for the request's URL.
#pragma once

struct CONNECTION_T;

// Sends a complete page about the object of the request's URL (looked up as an offline reader
// would, so objects kept against the origin's wishes show too), or "Nothing found".
void cache_show(CONNECTION_T *connection);
