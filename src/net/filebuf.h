// Filebuf: the growable byte buffer that carries bodies, generated pages and header text, with
// gzip and deflate coding of its whole content (and brotli and zstd decoding).
//
// A Filebuf is used by one thread at a time and has no lock. Allocation failures are fatal
// assertions (module "src/filebuf"); codec failures leave the content untouched and return 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// One line of text in a doubly linked list; `data` is a separately allocated NUL-terminated copy.
// Plain record; a list from Filebuf::to_stack is released with net_stack_free.
struct STACK_T {
    STACK_T *next;
    STACK_T *prev;
    char *data;
};

// Frees every node of the list starting at `first` and their lines; null does nothing.
void net_stack_free(STACK_T *first);

// Logs a zlib result code as an error ("zlib: data error" and so on).
void zlib_error(int code);

// Whether a client that sent `accept_encoding` (null: none) reads a body whose Content-Encoding is
// `content_encoding`: every coding of the list other than "identity" is named in it ("x-gzip" and
// "gzip" alike), or left to "*", without a q-value of 0. A null or empty coding list is read by all.
bool net_codings_accepted(const char *accept_encoding, const char *content_encoding);

// Invariants, checked in debug builds after every change:
//   - len_ <= capacity_; bytes [0, len_) are the content (raw bytes, not NUL-terminated) and
//     bytes [len_, capacity_) are spare storage whose value means nothing;
//   - data_ is null exactly when capacity_ is 0 (nothing was ever allocated, or Swap emptied it);
//   - storage grows in steps of STEP: after a growing Resize capacity_ is a multiple of STEP;
//     Shorten, Dup and the codecs leave it equal to len_.
class Filebuf {
public:
    static constexpr std::size_t STEP = 65536;
    // Output ceiling of Uncompress and Decode when the caller gives no limit.
    static constexpr std::size_t DECODE_CEILING = std::size_t{256} << 20;
    // Codings Decode undoes on one body at most: each layer costs a pass over up to the limit.
    static constexpr std::size_t MAX_LAYERS = 4;

    Filebuf() = default;
    ~Filebuf();
    Filebuf(const Filebuf &) = delete;
    Filebuf &operator=(const Filebuf &) = delete;

    std::size_t len() const { return len_; }
    std::size_t capacity() const { return capacity_; }
    // The storage; null while nothing is allocated. Valid until the next call that resizes.
    char *data() { return data_; }
    const char *data() const { return data_; }

    // Appends n bytes of src (src may be null when n is 0).
    void Add(const char *src, std::size_t n);
    // Appends printf-style formatted text, never truncated; an invalid format appends nothing.
    void Addf(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // Sets the length to n. Storage is kept when it exists and n <= capacity <= n + STEP, and
    // always for n == 0; otherwise it becomes n rounded up to STEP. New bytes are uninitialised.
    void Resize(std::size_t n);
    // Reallocates storage to exactly len() bytes when len() is non-zero and below capacity().
    void Shorten();
    // Replaces bytes [start, end) by the NUL-terminated text (which may point into this buffer).
    // start > end or end > len() is a fatal assertion.
    void Replace(std::size_t start, std::size_t end, const char *text);
    // Removes the first n bytes; storage is kept. n > len() is a fatal assertion.
    void Trim(std::size_t n);
    // Deep copy whose capacity equals its length; an empty buffer gives an empty copy (logged).
    std::unique_ptr<Filebuf> Dup() const;
    // Frees own storage and takes over other's storage, length and capacity, leaving other empty
    // with null storage. A null other (or this buffer itself) just empties this buffer.
    void Swap(Filebuf *other);
    // Takes over `storage` (from xmalloc, holding n bytes of content) as this buffer's content,
    // freeing its own: text already on the heap becomes a buffer without a copy.
    void Adopt(char *storage, std::size_t n);
    // Gives up the storage to the caller (xfree), leaving the buffer empty; null when there is none.
    char *Release();
    // Appends the whole file at path. Returns the bytes appended, or -1 when the file cannot be
    // opened or read (the buffer is then unchanged).
    std::int64_t Read(const char *path);
    // The content split into lines at "\n" (the "\n" dropped, no empty line after a final "\n").
    // Null when there is no line. The caller owns the list (net_stack_free).
    STACK_T *to_stack() const;

    // Replaces the content by its raw deflate (gzip false) or gzip (gzip true) encoding: level 9,
    // memory level 9; gzip adds the 10-byte header 1F 8B 08 00 00 00 00 00 00 03 and the CRC-32
    // and length (little-endian). Returns 1, or 0 on a zlib error (logged, content unchanged).
    int Compress(bool gzip);
    // Replaces the content by its decoding. gzip: one or more gzip members, any header flags,
    // CRC-32 and length checked; bytes after the last member that do not start another member are
    // ignored. deflate: zlib-wrapped (detected by its header, Adler-32 checked) or raw; bytes after
    // the stream's end are ignored. At most `limit` decoded bytes (0: DECODE_CEILING). Returns 1,
    // or 0 for a truncated, corrupt or oversized stream (logged, content unchanged).
    int Uncompress(bool gzip, std::size_t limit = 0);

    // Decodes a response body by its Content-Encoding, a comma-separated list of the codings in the
    // order they were applied: each of "gzip" (or "x-gzip"), "deflate", "br" and "zstd" is undone,
    // last first; "identity" is no layer. `limit` bounds the output of every layer as for
    // Uncompress (pass the general section's download buffer limit). Returns 1 when every layer
    // came off; 0 when the value is absent or empty, names an unknown coding or more than
    // MAX_LAYERS, or a layer is truncated, corrupt or over the limit (content unchanged).
    int Decode(const char *content_encoding, std::size_t limit = 0);
    // Whether Decode knows every coding of the value, with at least one and at most MAX_LAYERS
    // layers (the stream itself may still turn out broken).
    static bool decodable(const char *content_encoding);
    // Encodes a body for the client. Does nothing and returns 0 when client_refuses_encoding (the
    // driver removed the client's Accept-Encoding, connection flag 0x400), when accept_encoding
    // is null, when compressout is false (general section's compressout_get is not 1), or when
    // accept_encoding names neither "gzip" nor "deflate" (case-insensitive substrings, gzip first,
    // q-values ignored). Returns 1 after encoding and stores the coding's name in *chosen (when
    // chosen is not null) for the response's Content-Encoding; 0 on failure (content unchanged).
    int Encode(const char *accept_encoding, bool compressout, bool client_refuses_encoding,
               std::string *chosen);

private:
    void check_invariants() const;
    void reallocate(std::size_t n, const char *function);

    std::size_t len_ = 0;      // bytes of content
    std::size_t capacity_ = 0; // bytes of storage
    char *data_ = nullptr;     // storage, owned
};
