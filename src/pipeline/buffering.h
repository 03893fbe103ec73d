// Responses held whole for the filters that read bodies (keyword scoring, rewriting and the
// antivirus scan): whether a response must be held, and what happens to a held body before it is
// sent - decoded, checked, modified, encoded for the client and sent with its final length.
//
// Holding is bounded by the download buffer (the general section's maxdbuffer, or its maxpbuffer
// with the URL command "process"): a body announced larger passes unfiltered, and one that outgrows
// it while being read goes out as it came. A client that waits too long for a held download may be
// let go with the "downloading" page while the download goes on into the cache (BufferWait,
// bufferwait.h).
#pragma once

#include <cstdint>

struct CONNECTION_T;
class Filebuf;

// The most of a response body held for the filters: the general section's download buffer, raised
// to its process buffer (maxpbuffer) by the URL command "process" (0: nothing is held).
std::uint64_t download_buffer(CONNECTION_T *connection);

// Whether the filters need the whole body of the connection's response (from the origin or the
// cache): response processing is on for the request (CONN_PROCESSING), the response has a body
// that fits the download buffer (download_buffer), and a `buffcheck` processor asks for it. A body
// announced larger than the buffer is logged (a warning when a filter wanted it) and passes
// unfiltered.
bool buffer_check(CONNECTION_T *connection);

// The response checks and modifiers over a held body: the `respcheck` processors (one that blocks
// has answered the client: the record gets TCP_DENIED and 403, and false is returned), then every
// `respmod` processor; the cache entry is marked clean when clamd found the body so
// (CONN_VIRUS_CHECKED). True when the body may be sent.
bool process_response(CONNECTION_T *connection, Filebuf *body);

// Runs a whole held body through the filters and answers the client: the body is decoded (every
// layer of gzip, deflate, br and zstd, Filebuf::Decode), the `prerespmod` hooks may answer instead,
// then process_response, the `postrespmod` hooks, the coding the client takes (compression towards
// the client when the general section asks for it) and the header with the body's final length. A
// partial answer (206) is checked as it is, never decoded, modified or encoded. A body that cannot
// be decoded within the buffer (a 206 with a coding included) is refused with the "undecodable"
// page and 502 (TCP_DENIED), unless the general section's passundecodable lets it go as it came,
// unfiltered, to a client that reads its coding. Writes both access-log records (a hook that
// answers writes its own).
void held_response_send(CONNECTION_T *connection, Filebuf *body);
