/*
 * Exercises Filebuf, a growable byte buffer, through its storage rules, in-place edits, line
 * splitting, file reads and its compression codecs. Helpers at the top build the inputs: fill
 * resets a buffer to given text, noise makes repeatable incompressible bytes, and zlib_encode,
 * gzip_member, brotli_encode and zstd_encode produce streams with the real libraries, so the
 * buffer's decoders are checked against independent encoders. Storage tests pin the 64 KiB
 * allocation step and editing tests cover sources that lie inside the buffer. Codec tests cover
 * round trips, foreign encodings, bad input that must leave the buffer untouched, decoded size
 * limits, and Content-Encoding and Accept-Encoding handling.
 */
#include "net/filebuf.h"
#include "runtime/settings.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <zlib.h>
#include <zstd.h>

namespace {

// A zero length yields an empty string without calling the string constructor on data(), which is
// null for a buffer that never allocated.
std::string content(const Filebuf &b) {
    return b.len() ? std::string(b.data(), b.len()) : std::string();
}

// Resize(0) drops any earlier length but keeps the storage, so afterwards the buffer holds exactly
// text.
void fill(Filebuf &b, std::string_view text) {
    b.Resize(0);
    b.Add(text.data(), text.size());
}

// Incompressible bytes, so encoded forms span many output pieces.
std::string noise(std::size_t n) {
    // Fixed starting state, so every run yields the same bytes; a zero state would stay zero under
    // the shifts.
    std::string s(n, '\0');
    std::uint32_t x = 2463534242u;
    for (char &c : s) {
        // Three shift-and-xor mixes per byte; the low byte of the new state becomes the output
        // byte.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

// Little-endian, the byte order of the gzip trailer; the loop starts at the highest byte so it
// ends in the top bits, e.g. bytes 01 02 03 04 give 0x04030201.
std::uint32_t le32(const std::string &s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Appends the low `bytes` bytes of v, least significant first; v = 0x1234 with bytes = 2 appends
// 34 then 12.
void put_le(std::string &s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        s += static_cast<char>(v >> (8 * i) & 0xff);
}

// A stream from zlib itself with the given window bits (-15 raw, 15 zlib-wrapped) and level.
std::string zlib_encode(std::string_view body, int window_bits, int level = 6) {
    // One deflate call with Z_FINISH is enough because the output is sized by deflateBound; the
    // string is then cut to total_out.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, body.size()), '\0');
    // zlib declares next_in non-const, so the constness of the input is cast away; deflate only
    // reads it.
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// One gzip member as RFC 1952 allows it, with the optional header fields the flags ask for.
enum : unsigned char { FHCRC = 2, FEXTRA = 4, FNAME = 8, FCOMMENT = 16 };
std::string gzip_member(std::string_view body, unsigned char flags) {
    // Ten-byte header: magic 1f 8b, method 8 (deflate), the flags, a four-byte modification time,
    // the extra-flags byte and the OS byte.
    std::string m = {'\x1f', '\x8b', 8, static_cast<char>(flags), 0x12, 0x34, 0x56, 0x78, 2, (char)255};
    if (flags & FEXTRA) {
        // One subfield: a two-byte ID, a two-byte little-endian length of 4 and four data bytes,
        // so the XLEN written before it is 8.
        std::string extra = "AP\x04\x00"
                            "abcd";
        put_le(m, static_cast<std::uint32_t>(extra.size()), 2);
        m += extra;
    }
    // The name and the comment are each zero-terminated.
    if (flags & FNAME)
        m += std::string("page.html") + '\0';
    if (flags & FCOMMENT)
        m += std::string("served by a test") + '\0';
    // The header CRC is the low 16 bits of the CRC-32 over every header byte so far, so it has to
    // be written after the optional fields it covers.
    if (flags & FHCRC)
        put_le(m, crc32(0, reinterpret_cast<const Bytef *>(m.data()), m.size()) & 0xffff, 2);
    // Negative window bits give raw deflate with no zlib wrapper, which is what a gzip member
    // carries.
    m += zlib_encode(body, -MAX_WBITS);
    // Trailer: CRC-32 of the uncompressed body, then its size modulo 2^32, both little-endian.
    put_le(m, crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size()), 4);
    put_le(m, static_cast<std::uint32_t>(body.size()), 4);
    return m;
}

// The text that both captured byte tables below encode; the decoding cases compare against it.
const char kNote[] = "Korvane filters what it can read.\n";

// `gzip -9 -c note.txt`: the header names the file (FNAME) and carries a time stamp.
const unsigned char kGzipCommandOutput[] = {
    0x1f, 0x8b, 0x08, 0x08, 0x0f, 0x5c, 0x1d, 0x6b, 0x02, 0x03, 0x6e, 0x6f, 0x74, 0x65, 0x2e, 0x74,
    0x78, 0x74, 0x00, 0xf3, 0xce, 0x2f, 0x2a, 0x4b, 0xcc, 0x4b, 0x55, 0x48, 0xcb, 0xcc, 0x29, 0x49,
    0x2d, 0x2a, 0x56, 0x28, 0xcf, 0x48, 0x2c, 0x51, 0xc8, 0x2c, 0x51, 0x48, 0x4e, 0xcc, 0x53, 0x28,
    0x4a, 0x4d, 0x4c, 0xd1, 0xe3, 0x02, 0x00, 0x89, 0x72, 0x4c, 0x18, 0x22, 0x00, 0x00, 0x00};
// Python's zlib.compress(): the zlib wrapper (78 9C) and an Adler-32 trailer.
const unsigned char kPythonZlibOutput[] = {0x78, 0x9c, 0xf3, 0xce, 0x2f, 0x2a, 0x4b, 0xcc, 0x4b, 0x55, 0x48,
                                           0xcb, 0xcc, 0x29, 0x49, 0x2d, 0x2a, 0x56, 0x28, 0xcf, 0x48, 0x2c,
                                           0x51, 0xc8, 0x2c, 0x51, 0x48, 0x4e, 0xcc, 0x53, 0x28, 0x4a, 0x4d,
                                           0x4c, 0xd1, 0xe3, 0x02, 0x00, 0xdf, 0x17, 0x0c, 0x07};

std::string brotli_encode(std::string_view body) {
    // Quality 5, default window, text mode; if the bound comes back 0 a 16-byte buffer is used
    // instead.
    std::size_t size = BrotliEncoderMaxCompressedSize(body.size());
    std::string out(size ? size : 16, '\0');
    // size is in and out: the room available going in, the bytes written coming back.
    size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, body.size(),
                                      reinterpret_cast<const std::uint8_t *>(body.data()), &size,
                                      reinterpret_cast<std::uint8_t *>(out.data())));
    out.resize(size);
    return out;
}

std::string zstd_encode(std::string_view body) {
    // Level 3 into a buffer of ZSTD_compressBound size; a failure shows up as an error code that
    // ZSTD_isError recognises.
    std::string out(ZSTD_compressBound(body.size()), '\0');
    std::size_t size = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 3);
    EXPECT_FALSE(ZSTD_isError(size));
    out.resize(size);
    return out;
}

std::string gzip_encode(std::string_view body) {
    // A plain member with no optional header fields.
    return gzip_member(body, 0);
}

template <std::size_t N> std::string as_string(const unsigned char (&bytes)[N]) {
    // N comes from the array type, so every byte is kept, including zero bytes.
    return std::string(reinterpret_cast<const char *>(bytes), N);
}

} // namespace

// ---- storage -------------------------------------------------------------------------------

TEST(FilebufStorage, GrowsAndShrinksIn64KiBSteps) {
    // A new buffer has no storage at all.
    Filebuf b;
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);

    std::string chunk(1000, 'x');
    b.Add("a", 1);
    // The first byte allocates a whole 64 KiB step.
    EXPECT_EQ(b.capacity(), 65536u);
    while (b.len() + chunk.size() <= 65536)
        b.Add(chunk.data(), chunk.size());
    // After 65 chunks the length is 65,001 (the "a" plus 65,000), so this adds the first 535 bytes
    // of chunk to reach exactly 65,536.
    b.Add(chunk.data(), 65536 - b.len());
    EXPECT_EQ(b.len(), 65536u);
    EXPECT_EQ(b.capacity(), 65536u) << "a full step does not reallocate";
    b.Add("z", 1);
    EXPECT_EQ(b.capacity(), 131072u) << "the 65,537th byte starts a second step";
    EXPECT_EQ(b.data()[65536], 'z');

    // Shrinking 131,072 bytes of storage to 100 bytes of content leaves far more than a step
    // spare, so the capacity falls back to one step.
    b.Resize(100);
    EXPECT_EQ(b.capacity(), 65536u) << "more than a step of slack is given back";
    EXPECT_EQ(content(b), "a" + std::string(99, 'x')) << "shrinking keeps the head";

    b.Resize(200000);
    // 200,000 bytes need four steps: three give only 196,608, four give 262,144.
    EXPECT_EQ(b.capacity(), 262144u);
    b.Resize(0);
    EXPECT_EQ(b.len(), 0u);
    EXPECT_EQ(b.capacity(), 262144u) << "clearing keeps the storage";
    b.Add("0123456789", 10);
    // An Add after the clear finds more than a step of slack and shrinks to one step, as Resize
    // did.
    EXPECT_EQ(b.capacity(), 65536u);

    // Shorten trims the capacity to exactly the length, here 10; on an empty buffer it does
    // nothing.
    b.Shorten();
    EXPECT_EQ(b.capacity(), 10u);
    EXPECT_EQ(content(b), "0123456789");
    b.Resize(0);
    b.Shorten();
    EXPECT_EQ(b.capacity(), 10u) << "an empty buffer is not shortened";
}

TEST(FilebufStorage, DupAndSwapMoveOwnership) {
    Filebuf a, b;
    fill(a, "first");
    // The copy gets its own storage sized exactly to the length (5 for "first"), not a 64 KiB
    // step.
    std::unique_ptr<Filebuf> copy = a.Dup();
    EXPECT_EQ(content(*copy), "first");
    EXPECT_EQ(copy->capacity(), 5u);
    EXPECT_NE(copy->data(), a.data());

    Filebuf empty;
    EXPECT_EQ(empty.Dup()->len(), 0u);

    fill(b, "second");
    const char *storage = b.data();
    // Swap takes over the other buffer's storage and leaves the other buffer with null data, zero
    // length and zero capacity; a's earlier bytes do not move to b.
    a.Swap(&b);
    EXPECT_EQ(content(a), "second");
    EXPECT_EQ(a.data(), storage) << "storage moves, bytes are not copied";
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.len() + b.capacity(), 0u);
    a.Swap(&a);
    EXPECT_EQ(a.data(), nullptr) << "swapping with itself empties, like a null other";
    copy->Swap(nullptr);
    EXPECT_EQ(copy->capacity(), 0u);
}

TEST(FilebufStorage, BrokenBoundsAreFatal) {
    // Each out-of-range call ends the process with exit code 1; EXPECT_EXIT runs it in a child so
    // the test itself survives.
    Filebuf b;
    fill(b, "abc");
    EXPECT_EXIT(b.Trim(4), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(b.Replace(2, 1, "x"), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(b.Replace(0, 4, "x"), testing::ExitedWithCode(1), "");
}

// ---- editing -------------------------------------------------------------------------------

TEST(FilebufEdit, ReplaceMovesTheTail) {
    // Bytes start..end of "0123456789" are replaced by text; e.g. {2, 4, "abcde"} keeps "01",
    // drops "23", inserts "abcde" and keeps "456789".
    struct Case {
        std::size_t start, end;
        const char *text;
        const char *expected;
    } cases[] = {
        {2, 4, "abcde", "01abcde456789"}, // grows
        {2, 8, "ab", "01ab89"},           // shrinks
        {0, 0, "<", "<0123456789"},       // inserts at the front
        {10, 10, ">", "0123456789>"},     // appends
        {3, 7, "", "012789"},             // deletes
        {5, 5, "", "0123456789"},         // changes nothing
        {0, 10, "", ""},                  // empties
    };
    for (const Case &c : cases) {
        Filebuf b;
        fill(b, "0123456789");
        b.Replace(c.start, c.end, c.text);
        EXPECT_EQ(content(b), c.expected) << c.start << ".." << c.end << " by " << c.text;
    }
}

TEST(FilebufEdit, EditsMayUseTheBuffersOwnBytes) {
    // The buffer is full, so each edit reallocates while reading its source from the old storage.
    Filebuf b;
    // 65,525 dots and ten digits; with the terminating NUL the Add fills exactly one step.
    std::string body = std::string(65525, '.') + "0123456789";
    b.Add(body.c_str(), body.size() + 1); // with its NUL, 65,536 bytes
    ASSERT_EQ(b.capacity(), b.len());
    // The source is the NUL-terminated "0123456789" inside the buffer itself, and growing to
    // 65,546 bytes needs a second step, so the expected text shows the source was read correctly
    // across the reallocation.
    b.Replace(0, 0, b.data() + 65525);
    EXPECT_EQ(content(b).substr(0, 12), "0123456789..");
    EXPECT_EQ(b.len(), 65546u);

    Filebuf c;
    fill(c, std::string(65536, 'q'));
    // Appends the buffer to itself: 65,536 bytes read from storage that the growth to 131,072
    // replaces.
    c.Add(c.data(), c.len());
    EXPECT_EQ(content(c), std::string(131072, 'q'));
}

TEST(FilebufEdit, TrimDropsTheHeadAndKeepsStorage) {
    Filebuf b;
    fill(b, "abcdef");
    // Trim(0) changes nothing; trimming the whole length empties the buffer but keeps its 64 KiB
    // storage.
    b.Trim(0);
    b.Trim(2);
    EXPECT_EQ(content(b), "cdef");
    b.Trim(4);
    EXPECT_EQ(b.len(), 0u);
    EXPECT_EQ(b.capacity(), 65536u);
}

TEST(FilebufEdit, AddfNeverTruncates) {
    // Lengths around the 16 KiB stack area: the text must arrive whole, ending in its line end.
    for (std::size_t n : {0ul, 16381ul, 16382ul, 16383ul, 16384ul, 20000ul, 300000ul}) {
        Filebuf b;
        fill(b, "X-Long: ");
        std::string value(n, 'v');
        b.Addf("%s%s", value.c_str(), "\r\n");
        EXPECT_EQ(content(b), "X-Long: " + value + "\r\n") << n;
    }
    Filebuf b;
    b.Addf("%d-%s", 42, "x");
    EXPECT_EQ(content(b), "42-x");
}

// A trailing newline adds no empty last line, a missing one still yields the last line, a lone
// "\n" is one empty line, and "\r" stays in the line.
TEST(FilebufEdit, ToStackSplitsLines) {
    struct Case {
        const char *text;
        std::vector<std::string> lines;
    } cases[] = {
        {"a\nb\n", {"a", "b"}},     {"a\nb", {"a", "b"}},   {"\n", {""}},
        {"a\n\nb", {"a", "", "b"}}, {"dir\r\n", {"dir\r"}},
    };
    for (const Case &c : cases) {
        Filebuf b;
        fill(b, c.text);
        STACK_T *first = b.to_stack();
        std::vector<std::string> seen;
        const STACK_T *last = nullptr;
        // Walks forward checking that each node's prev is the node before, and that the first
        // node's prev is null.
        for (const STACK_T *n = first; n; n = n->next) {
            EXPECT_EQ(n->prev, last);
            seen.push_back(n->data);
            last = n;
        }
        EXPECT_EQ(seen, c.lines) << c.text;
        // The list belongs to the caller and is released with net_stack_free.
        net_stack_free(first);
    }
    // No storage and a cleared buffer both give null rather than an empty list.
    Filebuf never;
    EXPECT_EQ(never.to_stack(), nullptr);
    Filebuf cleared;
    fill(cleared, "x");
    cleared.Resize(0);
    EXPECT_EQ(cleared.to_stack(), nullptr);
}

TEST(FilebufEdit, ReadAppendsWholeFiles) {
    settings_reset();
    // With 4096-byte blocks the 200,000-byte file takes about 49 reads.
    BLOCKSIZE = 4096; // many pieces
    TempDir dir;
    std::string body = noise(200000);
    write_file(dir.file("body"), body);

    Filebuf b;
    fill(b, "head:");
    // Read returns the bytes it appended and leaves the earlier "head:" in front.
    EXPECT_EQ(b.Read(dir.file("body").c_str()), 200000);
    EXPECT_EQ(content(b), "head:" + body);

    EXPECT_EQ(b.Read(dir.file("missing").c_str()), -1);
    EXPECT_EQ(b.Read(dir.path().c_str()), -1) << "a directory opens but cannot be read";
    // 5 bytes of "head:" plus 200,000 read bytes; neither failure added anything.
    EXPECT_EQ(b.len(), 200005u) << "failed reads leave the buffer as it was";

    write_file(dir.file("empty"), "");
    // An empty file reads as 0 bytes, which is not the -1 of a failure.
    EXPECT_EQ(b.Read(dir.file("empty").c_str()), 0);
}

// ---- codecs --------------------------------------------------------------------------------

TEST(FilebufCodec, CompressKeepsTheGzipLayoutAndRoundTrips) {
    // Bodies: empty, the short note, 300,000 incompressible bytes and 1 MiB of one letter.
    for (const std::string &body :
         {std::string(), std::string(kNote), noise(300000), std::string(1 << 20, 'a')}) {
        Filebuf b;
        fill(b, body);
        ASSERT_EQ(b.Compress(true), 1);
        std::string z = content(b);
        // The encoded result is shortened so the capacity equals the length.
        EXPECT_EQ(b.capacity(), b.len());
        // Ten header bytes plus the eight-byte trailer is the least any gzip output can be.
        ASSERT_GE(z.size(), 18u);
        // A fixed header: magic, deflate method, no flags, zero time, zero extra flags and OS byte
        // 3.
        EXPECT_EQ(z.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10));
        EXPECT_EQ(le32(z, z.size() - 8), crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size()));
        EXPECT_EQ(le32(z, z.size() - 4), body.size());
        // The bytes between header and trailer must equal what Compress(false) produces, so the
        // deflate form is the raw stream without a zlib wrapper.
        std::string raw = z.substr(10, z.size() - 18);
        EXPECT_EQ(raw, [&] {
            Filebuf d;
            fill(d, body);
            d.Compress(false);
            return content(d);
        }()) << "gzip wraps exactly the deflate encoding";

        ASSERT_EQ(b.Uncompress(true), 1);
        EXPECT_EQ(content(b), body);
        ASSERT_EQ(b.Compress(false), 1);
        ASSERT_EQ(b.Uncompress(false), 1);
        EXPECT_EQ(content(b), body) << "deflate round trip";
    }
}

TEST(FilebufCodec, DecodesWhatOtherEncodersProduce) {
    std::string note = kNote;
    // Uncompress(true) must handle every optional header field, concatenated members joined into
    // one body and zero padding after the last member; Uncompress(false) must take both
    // zlib-wrapped and raw streams.
    std::string big = noise(100000);
    // A non-final stored block of 29 bytes whose ignored padding bits are set begins 08 1D, which
    // passes the zlib header check; an empty final stored block ends the stream.
    std::string stored_looks_wrapped = std::string("\x08\x1d\x00\xe2\xff", 5) + std::string(29, 's') +
                                       std::string("\x01\x00\x00\xff\xff", 5);
    struct Case {
        const char *what;
        bool gzip;
        std::string encoded, decoded;
    } cases[] = {
        {"gzip(1) with a file name", true, as_string(kGzipCommandOutput), note},
        {"FEXTRA", true, gzip_member(note, FEXTRA), note},
        {"FCOMMENT", true, gzip_member(note, FCOMMENT), note},
        {"FHCRC", true, gzip_member(note, FHCRC), note},
        {"every flag", true, gzip_member(big, FHCRC | FEXTRA | FNAME | FCOMMENT), big},
        {"two members", true, gzip_member("first ", 0) + gzip_member("second", FNAME), "first second"},
        {"padding after the member", true, gzip_member(note, 0) + std::string(8, '\0'), note},
        {"python zlib.compress", false, as_string(kPythonZlibOutput), note},
        {"zlib-wrapped, level 1", false, zlib_encode(big, MAX_WBITS, 1), big},
        {"raw deflate", false, zlib_encode(note, -MAX_WBITS), note},
        {"raw that looks wrapped", false, stored_looks_wrapped, std::string(29, 's')},
    };
    for (const Case &c : cases) {
        Filebuf b;
        fill(b, c.encoded);
        // Each case returns 1 and replaces the encoded bytes with exactly the decoded body.
        EXPECT_EQ(b.Uncompress(c.gzip), 1) << c.what;
        EXPECT_EQ(content(b), c.decoded) << c.what;
    }
}

TEST(FilebufCodec, TruncatedOrCorruptStreamsFailAndChangeNothing) {
    // Each case returns 0 and leaves the input bytes unchanged in the buffer.
    std::string good = gzip_member(kNote, FNAME);
    std::string zwrapped = as_string(kPythonZlibOutput);
    auto flip = [](std::string s, std::size_t at) {
        // XOR with 0x40 flips one bit; in the gzip trailer the CRC sits 8 to 5 bytes from the end
        // and the length 4 to 1, so size - 6 hits the CRC and size - 2 the length.
        s[at] = static_cast<char>(s[at] ^ 0x40);
        return s;
    };
    struct Case {
        const char *what;
        bool gzip;
        std::string bytes;
    } cases[] = {
        {"17 bytes", true, good.substr(0, 17)},
        {"empty", true, ""},
        {"trailer cut", true, good.substr(0, good.size() - 1)},
        {"body cut", true, good.substr(0, good.size() / 2)},
        {"wrong CRC", true, flip(good, good.size() - 6)},
        {"wrong length", true, flip(good, good.size() - 2)},
        {"wrong header CRC", true, flip(gzip_member(kNote, FHCRC), 11)},
        {"second member cut", true, good + good.substr(0, 30)},
        {"not gzip", true, "plain text, not encoded at all"},
        {"zlib body cut", false, zwrapped.substr(0, zwrapped.size() - 10)},
        {"zlib wrong Adler-32", false, flip(zwrapped, zwrapped.size() - 1)},
        {"raw cut", false, zlib_encode(noise(5000), -MAX_WBITS).substr(0, 3000)},
        {"empty deflate", false, ""},
    };
    for (const Case &c : cases) {
        Filebuf b;
        fill(b, c.bytes);
        EXPECT_EQ(b.Uncompress(c.gzip), 0) << c.what;
        EXPECT_EQ(content(b), c.bytes) << c.what;
    }
}

TEST(FilebufCodec, DecodedSizeIsCapped) {
    const std::size_t mib = 1 << 20;
    Filebuf bomb;
    // 4 MiB of zeros compresses to a few KiB, so the decoded size limit, not the input size,
    // decides.
    fill(bomb, std::string(4 * mib, '\0'));
    ASSERT_EQ(bomb.Compress(true), 1);
    std::string gz = content(bomb);
    ASSERT_LT(gz.size(), 8192u) << "a small body that expands a thousandfold";
    // Cutting the ten header bytes and eight trailer bytes leaves the raw deflate stream.
    std::string raw = gz.substr(10, gz.size() - 18);

    struct Case {
        bool gzip;
        const std::string &bytes;
        std::size_t limit;
        int result;
    } cases[] = {
        {true, gz, mib, 0},   {true, gz, 4 * mib - 1, 0}, {true, gz, 4 * mib, 1},
        {false, raw, mib, 0}, {false, raw, 4 * mib, 1},
    };
    for (const Case &c : cases) {
        Filebuf b;
        fill(b, c.bytes);
        EXPECT_EQ(b.Uncompress(c.gzip, c.limit), c.result) << c.gzip << " " << c.limit;
        // Success leaves the 4 MiB body; failure leaves the encoded bytes.
        EXPECT_EQ(b.len(), c.result ? 4 * mib : c.bytes.size());
    }
}

TEST(FilebufCodec, DecodeFollowsContentEncoding) {
    std::string gz = gzip_member(kNote, 0);
    std::string raw = zlib_encode(kNote, -MAX_WBITS);
    struct Case {
        const char *coding;
        const std::string &bytes;
        int result;
    } cases[] = {
        {"gzip", gz, 1},  {"X-GZIP", gz, 1},  {"Deflate", raw, 1}, {"br", gz, 0},
        {nullptr, gz, 0}, {"deflate", gz, 0}, // a gzip body labelled deflate is corrupt deflate
    };
    for (const Case &c : cases) {
        Filebuf b;
        fill(b, c.bytes);
        EXPECT_EQ(b.Decode(c.coding), c.result) << (c.coding ? c.coding : "(none)");
        EXPECT_EQ(content(b), c.result ? std::string(kNote) : c.bytes);
    }
    Filebuf b;
    fill(b, gz);
    // A 10-byte limit is smaller than the note, so the decode fails.
    EXPECT_EQ(b.Decode("gzip", 10), 0) << "the caller's limit applies";
}

TEST(FilebufCodec, DecodeUndoesEveryLayerOrNothing) {
    const std::string note = kNote;
    const std::string big = noise(200000);
    std::string gz = gzip_encode(note);
    auto bad_crc = [](std::string s) {
        // Inverts the first CRC byte, eight bytes from the end of the gzip stream.
        s[s.size() - 8] = static_cast<char>(s[s.size() - 8] ^ 0xff);
        return s;
    };
    std::string br = brotli_encode(big), zst = zstd_encode(big);
    // 3 MiB of zeros, three times the 1 MiB limit used below.
    std::string zeros(3 << 20, '\0'); // more than the 1 MiB limit below, a few KiB encoded
    struct Case {
        const char *what, *coding;
        std::string bytes;
        bool decoded; // to `big` or the note (by size), else unchanged
    } cases[] = {
        {"gzip", "gzip", gz, true},
        {"gzip cut", "gzip", gz.substr(0, gz.size() / 2), false},
        {"gzip, CRC wrong", "gzip", bad_crc(gz), false},
        {"br", "br", br, true},
        {"br cut", "br", br.substr(0, br.size() - 7), false},
        {"br with bytes after it", "br", br + "tail", false},
        {"zstd", "zstd", zst, true},
        {"zstd cut", "zstd", zst.substr(0, zst.size() - 7), false},
        {"two zstd frames", "zstd", zstd_encode(big.substr(0, 1000)) + zstd_encode(big.substr(1000)), true},
        {"gzip, gzip", "gzip, gzip", gzip_encode(gz), true},
        {"inner layer broken", "gzip, gzip", gzip_encode(bad_crc(gz)), false},
        {"four layers, last listed first off", "deflate,br , zstd,x-gzip",
         gzip_encode(zstd_encode(brotli_encode(zlib_encode(big, MAX_WBITS)))), true},
        {"five layers", "gzip, gzip, gzip, gzip, gzip",
         gzip_encode(gzip_encode(gzip_encode(gzip_encode(gz)))), false},
        {"identity is no layer", "identity, gzip, identity", gz, true},
        {"unknown coding", "compress", gz, false},
        {"one unknown layer", "gzip, compress", gz, false},
        {"no coding", "", gz, false},
        {"gzip bomb", "gzip", gzip_encode(zeros), false},
        {"br bomb", "br", brotli_encode(zeros), false},
        {"zstd bomb", "zstd", zstd_encode(zeros), false},
        {"bomb in the inner layer", "zstd, br", brotli_encode(zstd_encode(zeros)), false},
    };
    for (const Case &c : cases) {
        Filebuf b;
        fill(b, c.bytes);
        // All or nothing: a failure at any layer leaves the original bytes, not a partly decoded
        // stage.
        EXPECT_EQ(b.Decode(c.coding, 1 << 20), c.decoded ? 1 : 0) << c.what;
        if (c.decoded)
            EXPECT_TRUE(content(b) == big || content(b) == note) << c.what;
        else
            EXPECT_EQ(content(b), c.bytes) << c.what;
    }
}

TEST(FilebufCodec, DecodableNamesOnlyCodingsDecodeKnows) {
    // Up to four known layers are decodable; an empty list, identity alone, any unknown name, five
    // layers, a misspelled name or null are not.
    for (const char *coding : {"gzip", "X-Gzip", "br, zstd", "deflate, identity", "gzip,gzip,gzip,gzip"})
        EXPECT_TRUE(Filebuf::decodable(coding)) << coding;
    for (const char *coding : {"", "identity", "compress", "gzip, sdch", "gzip,gzip,gzip,gzip,gzip", "gzip2"})
        EXPECT_FALSE(Filebuf::decodable(coding)) << coding;
    EXPECT_FALSE(Filebuf::decodable(nullptr));
}

TEST(FilebufCodec, AcceptedCodingsFollowAcceptEncoding) {
    struct Case {
        const char *accept, *coding;
        bool accepted;
    } cases[] = {
        {"gzip, deflate, br", "br", true},
        {"gzip, deflate", "br", false},
        {"gzip", "gzip, gzip", true},
        {"gzip", "gzip, br", false},
        {"x-gzip", "GZIP", true},
        {"br;q=0, gzip", "br", false},
        {"br; q=0.5", "br", true},
        {"*", "zstd", true},
        {"*, zstd;q=0.000", "zstd", false},
        {"brotli", "br", false},
        {nullptr, "gzip", false},
        {nullptr, "identity", true},
        {"", nullptr, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(net_codings_accepted(c.accept, c.coding), c.accepted)
            << (c.accept ? c.accept : "(none)") << " / " << (c.coding ? c.coding : "(none)");
}

TEST(FilebufCodec, EncodeOnlyWhatTheClientAccepts) {
    struct Case {
        const char *accept;
        bool compressout, refuses;
        const char *chosen; // null: left alone
    } cases[] = {
        {"gzip, deflate, br", true, false, "gzip"},
        {"deflate, GZIP;q=0", true, false, "gzip"}, // q-values are not weighed
        {"deflate", true, false, "deflate"},
        {"br", true, false, nullptr},
        {nullptr, true, false, nullptr},
        {"gzip", false, false, nullptr},
        {"gzip", true, true, nullptr},
    };
    for (const Case &c : cases) {
        Filebuf b;
        fill(b, kNote);
        std::string chosen = "unchanged";
        // chosen is written only when the body was encoded; otherwise it keeps "unchanged".
        int result = b.Encode(c.accept, c.compressout, c.refuses, &chosen);
        EXPECT_EQ(result, c.chosen ? 1 : 0) << (c.accept ? c.accept : "(none)");
        EXPECT_EQ(chosen, c.chosen ? c.chosen : "unchanged");
        if (c.chosen) {
            // Decoding with the chosen name must give back the note, so the label matches the
            // bytes.
            EXPECT_EQ(b.Decode(c.chosen), 1);
        }
        EXPECT_EQ(content(b), kNote);
    }
}
