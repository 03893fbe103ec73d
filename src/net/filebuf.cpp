#include "net/filebuf.h"

#include "runtime/log.h"
#include "net/descriptors.h"
#include "runtime/assert.h"
#include "runtime/mem.h"
#include "runtime/misc.h"
#include "runtime/settings.h"
#include "session/owners.h"

#include <algorithm>
#include <brotli/decode.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string_view>
#include <strings.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>
#include <zstd.h>

static constexpr const char kModule[] = "src/filebuf";

namespace {

constexpr unsigned char kGzipHeader[10] = {0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03};
// Output is produced straight into the result buffer in pieces of this size.
constexpr std::size_t kChunk = Filebuf::STEP;
// avail_in is 32 bits wide: bodies over 4 GiB are handed to zlib in slices.
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;
// Not a zlib code: the decoded output went past the caller's limit.
constexpr int kOverLimit = -100;
// The stack area of Addf; longer text is formatted a second time into the buffer itself.
constexpr std::size_t kAddfArea = 16384;

bool points_into(const char *p, const char *base, std::size_t size) {
    std::less_equal<const char *> le;
    return base && le(base, p) && std::less<const char *>()(p, base + size);
}

// Hands the next slice of input to zlib once it has used up the previous one. `left` counts the
// bytes not yet handed over; the input is contiguous, so next_in already points at them.
void refill(z_stream &zs, std::size_t &left) {
    if (zs.avail_in != 0 || left == 0)
        return;
    zs.avail_in = static_cast<uInt>(std::min(left, kMaxSlice));
    left -= zs.avail_in;
}

void start_input(z_stream &zs, const Filebuf &in, std::size_t &left) {
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
    zs.avail_in = 0;
    left = in.len();
    refill(zs, left);
}

// Runs deflate over the whole input into `out`. Returns Z_OK at the stream's end, else the error.
int deflate_all(z_stream &zs, const Filebuf &in, Filebuf &out) {
    std::size_t left;
    start_input(zs, in, left);
    for (;;) {
        refill(zs, left);
        int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        std::size_t used = out.len();
        out.Resize(used + kChunk);
        zs.next_out = reinterpret_cast<Bytef *>(out.data() + used);
        zs.avail_out = kChunk;
        int rc = deflate(&zs, flush);
        out.Resize(used + kChunk - zs.avail_out);
        if (rc == Z_STREAM_END)
            return Z_OK;
        if (rc != Z_OK)
            return rc;
    }
}

// Room for the next piece of output: one byte past the limit is how an oversized stream shows
// itself.
std::size_t output_room(const Filebuf &out, std::size_t limit) {
    std::size_t used = out.len();
    return limit - used < kChunk ? limit - used + 1 : kChunk;
}

// Inflates one stream (up to its end) into `out`, which may hold at most `limit` bytes.
// Returns Z_OK at the stream's end, Z_BUF_ERROR when the input ends first, kOverLimit, or the
// zlib error.
int inflate_stream(z_stream &zs, std::size_t &left, Filebuf &out, std::size_t limit) {
    for (;;) {
        refill(zs, left);
        std::size_t used = out.len(), room = output_room(out, limit);
        out.Resize(used + room);
        zs.next_out = reinterpret_cast<Bytef *>(out.data() + used);
        zs.avail_out = static_cast<uInt>(room);
        int rc = inflate(&zs, Z_NO_FLUSH);
        out.Resize(used + room - zs.avail_out);
        if (out.len() > limit)
            return kOverLimit;
        if (rc == Z_STREAM_END)
            return Z_OK;
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            return rc;
        if (zs.avail_in == 0 && left == 0 && zs.avail_out != 0)
            return Z_BUF_ERROR;
    }
}

// Every gzip member in turn. zlib's gzip mode checks the header flags (and the header CRC when
// FHCRC is set), the CRC-32 and the length.
int gunzip(const Filebuf &in, Filebuf &out, std::size_t limit) {
    z_stream zs{};
    int rc = inflateInit2(&zs, 16 + MAX_WBITS);
    if (rc != Z_OK)
        return rc;
    std::size_t left;
    start_input(zs, in, left);
    for (;;) {
        rc = inflate_stream(zs, left, out, limit);
        if (rc != Z_OK)
            break;
        // Padding after the last member is tolerated as gzip(1) does; a body that goes on with
        // another member's magic is decoded further, so no member slips past undecoded.
        std::size_t rest = zs.avail_in + left;
        if (rest < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b)
            break;
        inflateReset(&zs);
    }
    inflateEnd(&zs);
    return rc;
}

int inflate_with(const Filebuf &in, Filebuf &out, std::size_t limit, int window_bits) {
    z_stream zs{};
    int rc = inflateInit2(&zs, window_bits);
    if (rc != Z_OK)
        return rc;
    std::size_t left;
    start_input(zs, in, left);
    rc = inflate_stream(zs, left, out, limit);
    inflateEnd(&zs);
    return rc;
}

// RFC 1950 header: method 8, window at most 32 KiB, check bits.
bool zlib_wrapped(const Filebuf &in) {
    if (in.len() < 2)
        return false;
    auto cmf = static_cast<unsigned char>(in.data()[0]);
    auto flg = static_cast<unsigned char>(in.data()[1]);
    return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

// "deflate" in the wild is either zlib-wrapped or raw. A raw stream can begin with bytes that
// pass the header check (a stored block), so a wrapped attempt that fails is retried as raw.
int inflate_deflate(const Filebuf &in, Filebuf &out, std::size_t limit) {
    if (!zlib_wrapped(in))
        return inflate_with(in, out, limit, -MAX_WBITS);
    int rc = inflate_with(in, out, limit, MAX_WBITS);
    if (rc == Z_OK || rc == kOverLimit)
        return rc;
    out.Resize(0);
    int raw = inflate_with(in, out, limit, -MAX_WBITS);
    return raw == Z_OK || raw == kOverLimit ? raw : rc;
}

// Not a zlib code: a brotli or zstd stream that is cut, corrupt or followed by other bytes (logged
// where it is found).
constexpr int kBadStream = -101;

// One brotli stream (RFC 7932), which must use up the whole input. Its window is at most 16 MiB
// (the large-window extension stays off), so a hostile stream cannot make the decoder allocate more.
int unbrotli(const Filebuf &in, Filebuf &out, std::size_t limit) {
    BrotliDecoderState *state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state)
        return Z_MEM_ERROR;
    static const std::uint8_t nothing = 0;
    const std::uint8_t *next_in = in.len() ? reinterpret_cast<const std::uint8_t *>(in.data()) : &nothing;
    std::size_t avail_in = in.len();
    int rc = kBadStream;
    for (;;) {
        std::size_t used = out.len(), room = output_room(out, limit);
        out.Resize(used + room);
        auto *next_out = reinterpret_cast<std::uint8_t *>(out.data() + used);
        std::size_t avail_out = room;
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.Resize(used + room - avail_out);
        if (out.len() > limit) {
            rc = kOverLimit;
            break;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
            continue;
        if (result == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0) {
            rc = Z_OK;
        } else if (result == BROTLI_DECODER_RESULT_ERROR) {
            putlog(LOG_ERROR, "brotli: %s", BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)));
        } else {
            putlog(LOG_ERROR, "brotli: %s",
                   avail_in ? "bytes after the end of the stream" : "stream cut short");
        }
        break;
    }
    BrotliDecoderDestroyInstance(state);
    return rc;
}

// Zstandard frames (RFC 8878), one after another, up to the end of the input. Windows larger than
// 8 MiB, which HTTP's zstd coding does not use, are refused: the decoder's memory stays bounded.
int unzstd(const Filebuf &in, Filebuf &out, std::size_t limit) {
    ZSTD_DCtx *context = ZSTD_createDCtx();
    if (!context)
        return Z_MEM_ERROR;
    ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, 23);
    ZSTD_inBuffer input{in.data(), in.len(), 0};
    int rc = kBadStream;
    for (;;) {
        std::size_t used = out.len(), room = output_room(out, limit);
        out.Resize(used + room);
        ZSTD_outBuffer output{out.data() + used, room, 0};
        std::size_t hint = ZSTD_decompressStream(context, &output, &input);
        out.Resize(used + output.pos);
        if (ZSTD_isError(hint)) {
            putlog(LOG_ERROR, "zstd: %s", ZSTD_getErrorName(hint));
            break;
        }
        if (out.len() > limit) {
            rc = kOverLimit;
            break;
        }
        // Output left unused means the decoder gave all it could from the input it was handed.
        if (input.pos == input.size && output.pos < output.size) {
            if (hint == 0)
                rc = Z_OK;
            else
                putlog(LOG_ERROR, "zstd: stream cut short");
            break;
        }
    }
    ZSTD_freeDCtx(context);
    return rc;
}

// The codings a Content-Encoding value names, in the order they were applied.
enum class Coding { gzip, deflate, br, zstd, unknown };

Coding coding_named(std::string_view name) {
    auto is = [name](const char *known) {
        return name.size() == std::strlen(known) && strncasecmp(name.data(), known, name.size()) == 0;
    };
    if (is("gzip") || is("x-gzip"))
        return Coding::gzip;
    if (is("deflate"))
        return Coding::deflate;
    if (is("br"))
        return Coding::br;
    if (is("zstd"))
        return Coding::zstd;
    return Coding::unknown;
}

std::vector<std::string_view> list_items(const char *list) { return string_list_items(list ? list : ""); }

bool is_identity(std::string_view item) {
    return item.size() == 8 && strncasecmp(item.data(), "identity", 8) == 0;
}

// The layers of a Content-Encoding value ("identity" is none). False when a coding is unknown or
// there are more than Filebuf::MAX_LAYERS.
bool coding_layers(const char *content_encoding, std::vector<Coding> *layers) {
    layers->clear();
    for (std::string_view item : list_items(content_encoding)) {
        if (is_identity(item))
            continue;
        Coding coding = coding_named(item);
        if (coding == Coding::unknown || layers->size() == Filebuf::MAX_LAYERS)
            return false;
        layers->push_back(coding);
    }
    return true;
}

// Undoes one layer from `in` into `out`. Returns Z_OK, kOverLimit or a failure (logged here).
int decode_layer(Coding coding, const Filebuf &in, Filebuf &out, std::size_t limit) {
    int rc;
    switch (coding) {
    case Coding::br:
        return unbrotli(in, out, limit);
    case Coding::zstd:
        return unzstd(in, out, limit);
    case Coding::gzip:
        rc = gunzip(in, out, limit);
        break;
    default:
        rc = inflate_deflate(in, out, limit);
        break;
    }
    if (rc != Z_OK && rc != kOverLimit)
        zlib_error(rc);
    return rc;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// An Accept-Encoding item's q-value is 0: "q=0", "q=0.0" and so on.
bool refused_by_q(std::string_view item) {
    std::size_t at = item.find(';');
    if (at == std::string_view::npos)
        return false;
    std::string_view params = item.substr(at + 1);
    while (!params.empty() && params.front() == ' ')
        params.remove_prefix(1);
    if (params.size() < 3 || (params[0] != 'q' && params[0] != 'Q') || params[1] != '=')
        return false;
    params.remove_prefix(2);
    return params.find_first_not_of("0.") == std::string_view::npos;
}

void add_le32(Filebuf &out, std::uint32_t value) {
    char bytes[4];
    for (int i = 0; i < 4; i++)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    out.Add(bytes, 4);
}

} // namespace

void zlib_error(int code) {
    switch (code) {
    case Z_NEED_DICT:
        putlog(LOG_ERROR, "zlib: dictionary error");
        break;
    case Z_BUF_ERROR:
        putlog(LOG_ERROR, "zlib: buffer error");
        break;
    case Z_MEM_ERROR:
        putlog(LOG_ERROR, "zlib: memory error");
        break;
    case Z_DATA_ERROR:
        putlog(LOG_ERROR, "zlib: data error");
        break;
    case Z_STREAM_ERROR:
        putlog(LOG_ERROR, "zlib: stream error");
        break;
    default:
        putlog(LOG_ERROR, "zlib: unknown error %d", code);
    }
}

void net_stack_free(STACK_T *first) {
    while (first) {
        STACK_T *next = first->next;
        xfree(first->data);
        xfree(first);
        first = next;
    }
}

Filebuf::~Filebuf() {
    xfree(data_);
}

void FilebufDeleter::operator()(Filebuf *buffer) const noexcept { delete buffer; }

void Filebuf::check_invariants() const {
#ifndef NDEBUG
    FATAL_ASSERT(len_ <= capacity_);
    FATAL_ASSERT((data_ == nullptr) == (capacity_ == 0));
#endif
}

void Filebuf::reallocate(std::size_t n, const char *function) {
    // Not xrealloc: for a new buffer that zero-fills 64 KiB that are about to be overwritten, and
    // every header sent builds one.
    void *storage = std::realloc(data_, n);
    if (!storage)
        fatal_assertion(kModule, __LINE__, function, n);
    data_ = static_cast<char *>(storage);
    capacity_ = n;
}

void Filebuf::Resize(std::size_t n) {
    if (n != 0 && !(data_ && n <= capacity_ && capacity_ - n <= STEP)) {
        FATAL_ASSERT(n <= SIZE_MAX - STEP);
        reallocate((n + STEP - 1) / STEP * STEP, "Resize");
    }
    len_ = n;
    check_invariants();
}

void Filebuf::Add(const char *src, std::size_t n) {
    if (n == 0)
        return;
    // The source may be this buffer's own bytes, which a reallocation would move.
    std::size_t offset = points_into(src, data_, capacity_) ? src - data_ : SIZE_MAX;
    std::size_t used = len_;
    Resize(used + n);
    std::memmove(data_ + used, offset == SIZE_MAX ? src : data_ + offset, n);
}

void Filebuf::Addf(const char *format, ...) {
    char area[kAddfArea];
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int n = std::vsnprintf(area, sizeof area, format, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof area) {
        Add(area, n);
    } else if (n >= 0) {
        std::size_t used = len_;
        Resize(used + n + 1); // room for the terminating NUL vsnprintf writes
        std::vsnprintf(data_ + used, n + 1, format, again);
        len_ = used + n;
        check_invariants();
    }
    va_end(again);
}

void Filebuf::Shorten() {
    if (len_ != 0 && len_ < capacity_)
        reallocate(len_, "Shorten");
    check_invariants();
}

void Filebuf::Replace(std::size_t start, std::size_t end, const char *text) {
    FATAL_ASSERT(start <= end && end <= len_ && text != nullptr);
    if (start == end && *text == '\0')
        return;
    std::string own;
    if (points_into(text, data_, capacity_)) {
        own = text;
        text = own.c_str();
    }
    std::size_t n = std::strlen(text);
    std::size_t tail = len_ - end;
    std::size_t total = len_ - (end - start) + n;
    if (total > len_)
        Resize(total);
    std::memmove(data_ + start + n, data_ + end, tail);
    std::memcpy(data_ + start, text, n);
    if (total < len_)
        Resize(total);
}

void Filebuf::Trim(std::size_t n) {
    FATAL_ASSERT(n <= len_);
    if (n == 0)
        return;
    std::memmove(data_, data_ + n, len_ - n);
    len_ -= n;
    check_invariants();
}

std::unique_ptr<Filebuf> Filebuf::Dup() const {
    auto copy = std::make_unique<Filebuf>();
    if (len_ == 0) {
        putlog(LOG_ERROR, "duplicated a 0 size Filebuf");
        return copy;
    }
    copy->reallocate(len_, "Dup");
    std::memcpy(copy->data_, data_, len_);
    copy->len_ = len_;
    return copy;
}

void Filebuf::Swap(Filebuf *other) {
    xfree(data_);
    data_ = nullptr;
    len_ = capacity_ = 0;
    if (!other || other == this)
        return;
    std::swap(data_, other->data_);
    std::swap(len_, other->len_);
    std::swap(capacity_, other->capacity_);
    check_invariants();
}

void Filebuf::Adopt(char *storage, std::size_t n) {
    xfree(data_);
    if (n == 0) {
        xfree(storage);
        storage = nullptr;
    }
    data_ = storage;
    len_ = capacity_ = n;
    check_invariants();
}

char *Filebuf::Release() {
    char *storage = data_;
    data_ = nullptr;
    len_ = capacity_ = 0;
    return storage;
}

std::int64_t Filebuf::Read(const char *path) {
    int fd = s_open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    // Pieces are read straight into the buffer: BLOCKSIZE can be far too large for a stack.
    std::size_t piece = BLOCKSIZE > 0 ? BLOCKSIZE : 8192;
    std::size_t start = len_;
    for (;;) {
        std::size_t used = len_;
        Resize(used + piece);
        ssize_t got = ::read(fd, data_ + used, piece);
        len_ = used + (got > 0 ? got : 0);
        if (got > 0 || (got < 0 && errno == EINTR))
            continue;
        if (got < 0) {
            int err = errno;
            putlog(LOG_ERROR, "[system: read:%d:%s], in %s, unable to read %s", err, strerror(err), "Read",
                   path);
            len_ = start;
            ::close(fd);
            return -1;
        }
        break;
    }
    ::close(fd);
    check_invariants();
    return static_cast<std::int64_t>(len_ - start);
}

STACK_T *Filebuf::to_stack() const {
    STACK_T *first = nullptr, *last = nullptr;
    std::size_t pos = 0;
    while (pos < len_) {
        const void *nl = std::memchr(data_ + pos, '\n', len_ - pos);
        std::size_t end = nl ? static_cast<const char *>(nl) - data_ : len_;
        auto *node = static_cast<STACK_T *>(xmalloc(sizeof(STACK_T)));
        char *line = node ? xstrndup(data_ + pos, end - pos) : nullptr;
        if (!line)
            fatal_assertion(kModule, __LINE__, "to_stack", sizeof(STACK_T) + end - pos + 1);
        *node = STACK_T{nullptr, last, line};
        (last ? last->next : first) = node;
        last = node;
        pos = end + 1;
    }
    return first;
}

int Filebuf::Compress(bool gzip) {
    z_stream zs{};
    int rc = deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        zlib_error(rc);
        return 0;
    }
    Filebuf out;
    if (gzip)
        out.Add(reinterpret_cast<const char *>(kGzipHeader), sizeof kGzipHeader);
    rc = deflate_all(zs, *this, out);
    deflateEnd(&zs);
    if (rc != Z_OK) {
        zlib_error(rc);
        return 0;
    }
    if (gzip) {
        add_le32(out, crc32_z(0, reinterpret_cast<const Bytef *>(data_), len_));
        add_le32(out, static_cast<std::uint32_t>(len_)); // ISIZE is the length modulo 2^32
    }
    out.Shorten();
    Swap(&out);
    return 1;
}

int Filebuf::Uncompress(bool gzip, std::size_t limit) {
    if (limit == 0)
        limit = DECODE_CEILING;
    Filebuf out;
    int rc = gzip ? gunzip(*this, out, limit) : inflate_deflate(*this, out, limit);
    if (rc == kOverLimit) {
        putlog(LOG_ERROR, "zlib: decoded content exceeds %zu bytes", limit);
        return 0;
    }
    if (rc != Z_OK) {
        zlib_error(rc);
        return 0;
    }
    out.Shorten();
    Swap(&out);
    return 1;
}

bool net_codings_accepted(const char *accept_encoding, const char *content_encoding) {
    std::vector<std::string_view> offered = list_items(accept_encoding);
    // The item naming a coding decides; "*" stands for the codings no item names.
    auto takes = [&offered](std::string_view coding) {
        Coding known = coding_named(coding);
        const std::string_view *any = nullptr;
        for (const std::string_view &item : offered) {
            std::string_view name = item.substr(0, item.find(';'));
            while (!name.empty() && name.back() == ' ')
                name.remove_suffix(1);
            if (same_name(name, coding) || (known != Coding::unknown && coding_named(name) == known))
                return !refused_by_q(item);
            if (name == "*")
                any = &item;
        }
        return any && !refused_by_q(*any);
    };
    for (std::string_view coding : list_items(content_encoding))
        if (!is_identity(coding) && !takes(coding))
            return false;
    return true;
}

bool Filebuf::decodable(const char *content_encoding) {
    std::vector<Coding> layers;
    return coding_layers(content_encoding, &layers) && !layers.empty();
}

int Filebuf::Decode(const char *content_encoding, std::size_t limit) {
    const char *coding = content_encoding ? content_encoding : "";
    std::vector<Coding> layers;
    if (!content_encoding || list_items(coding).empty() || !coding_layers(coding, &layers)) {
        putlog(LOG_WARNING | LOG_REQUEST, "unhandled content encoding: %s", coding);
        return 0;
    }
    if (limit == 0)
        limit = DECODE_CEILING;
    // The last coding listed was applied last: it comes off first. Every layer's output is bounded
    // by the limit, and the content stays as it was until all of them came off.
    Filebuf decoded;
    const Filebuf *from = this;
    for (auto layer = layers.rbegin(); layer != layers.rend(); ++layer) {
        Filebuf out;
        int rc = decode_layer(*layer, *from, out, limit);
        if (rc == kOverLimit)
            putlog(LOG_ERROR, "decoded content exceeds %zu bytes", limit);
        if (rc != Z_OK) {
            putlog(LOG_ERROR | LOG_REQUEST, "failed to decompress %s encoded content", coding);
            return 0;
        }
        decoded.Swap(&out);
        from = &decoded;
    }
    if (from == this) // "identity" alone: nothing to undo
        return 1;
    decoded.Shorten();
    Swap(&decoded);
    putlog(LOG_DEBUG | LOG_REQUEST, "decompressed %s encoded file", coding);
    return 1;
}

int Filebuf::Encode(const char *accept_encoding, bool compressout, bool client_refuses_encoding,
                    std::string *chosen) {
    if (client_refuses_encoding || !accept_encoding || !compressout)
        return 0;
    bool gzip = s_strcasestr(accept_encoding, "gzip") != nullptr;
    if (!gzip && !s_strcasestr(accept_encoding, "deflate"))
        return 0;
    const char *name = gzip ? "gzip" : "deflate";
    if (!Compress(gzip)) {
        putlog(LOG_ERROR, "failed to %s encoded file", name);
        return 0;
    }
    putlog(LOG_DEBUG, "%s encoded file", name);
    if (chosen)
        *chosen = name;
    return 1;
}
