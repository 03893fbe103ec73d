#include "http/ftp.h"

#include "net/connect.h"
#include "net/descriptors.h"
#include "net/socket.h"
#include "runtime/log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t REPLY_TEXT_MAX = 4096;
constexpr std::size_t COMMAND_MAX = 1024;
// Preliminary replies skipped while waiting for a final one; a server that sends more is in doubt.
constexpr int PRELIMINARY_MAX = 16;

// The code of a reply line: its three leading digits, or 0.
int line_code(const char *line) {
    for (int i = 0; i < 3; i++)
        if (line[i] < '0' || line[i] > '9')
            return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

void chomp(char *line) {
    std::size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
}

Clock::time_point deadline_in(int seconds) {
    return Clock::now() + std::chrono::seconds(std::max(seconds, 0));
}

// Whole seconds left before `deadline`, rounded up (a wait of 0 still looks once); -1 once it passed.
int seconds_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? -1 : static_cast<int>((left + 999) / 1000);
}

// One line into `line` (FTP_LINE_MAX bytes kept, the rest of a longer line read and dropped as it
// comes), by `deadline`. Socket::GetLine bounds each wait, not the line: a server sending one byte
// a second would hold it for as long as a line may be.
bool line_read(Socket *control, Clock::time_point deadline, char (&line)[FTP_LINE_MAX + 1]) {
    std::size_t kept = 0;
    char sink[512];
    for (;;) {
        std::size_t have = control->in_length();
        const char *end =
            have ? static_cast<const char *>(std::memchr(control->in_data(), '\n', have)) : nullptr;
        std::size_t take = end ? static_cast<std::size_t>(end - control->in_data()) + 1 : have;
        while (take > 0) { // taken from the input buffer: no wait
            std::size_t step = std::min(take, sizeof sink);
            if (control->Read(sink, static_cast<long>(step)) != static_cast<long>(step))
                return false;
            std::size_t copy = std::min(step, FTP_LINE_MAX - kept);
            std::memcpy(line + kept, sink, copy);
            kept += copy;
            take -= step;
        }
        line[kept] = '\0';
        if (end)
            return true;
        int left = seconds_left(deadline);
        if (left < 0 || control->Read(nullptr, -1, left) < 1)
            return false;
    }
}

bool peer_address(int fd, struct sockaddr_in *address) {
    socklen_t len = sizeof *address;
    return getpeername(fd, reinterpret_cast<struct sockaddr *>(address), &len) == 0 &&
           address->sin_family == AF_INET;
}

SocketPtr data_socket(int fd, int timeout) {
    SocketPtr data(new Socket(fd));
    data->Set_timeout(timeout);
    return data;
}

// Waits until `deadline` for a connection from the control connection's peer on `listener`;
// connections from anywhere else are closed.
int accept_from(int listener, const struct sockaddr_in &peer, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return -1;
        struct pollfd p{listener, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        struct sockaddr_in from{};
        socklen_t len = sizeof from;
        int fd = s_accept(listener, reinterpret_cast<struct sockaddr *>(&from), &len);
        if (fd < 0)
            continue;
        if (from.sin_addr.s_addr == peer.sin_addr.s_addr)
            return fd;
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        putlog(LOG_WARNING | LOG_SECURITY, "ftp: data connection from %s refused: not the server's address", text);
        close(fd);
    }
}

int reply_read_by(Socket *control, Clock::time_point deadline, FtpReply *reply) {
    reply->code = -1;
    reply->text.clear();
    int first = -1;
    for (int lines = 0; lines < FTP_REPLY_LINES_MAX; lines++) {
        char line[FTP_LINE_MAX + 1];
        if (!line_read(control, deadline, line))
            return -1;
        chomp(line);
        putlog(LOG_DEBUG | LOG_REQUEST, "FTP: server response: %s", line);
        if (reply->text.size() < REPLY_TEXT_MAX)
            reply->text.append(line).append("\n");
        int code = line_code(line);
        if (first == -1) {
            first = code;
            if (code == 0 || line[3] != '-') {
                reply->code = code;
                return code;
            }
            continue;
        }
        // Inside a multi-line reply only "ddd " (or "ddd" alone) with the opening code ends it.
        if (code == first && (line[3] == ' ' || line[3] == '\0')) {
            reply->code = code;
            return code;
        }
    }
    return -1;
}

// Preliminary replies share the final one's deadline: a server that keeps saying "wait" gets no
// more time than one that says nothing.
int code_wait_by(Socket *control, int first, int second, Clock::time_point deadline, FtpReply *reply) {
    FtpReply own;
    FtpReply *r = reply ? reply : &own;
    for (int i = 0; i <= PRELIMINARY_MAX; i++) {
        int code = reply_read_by(control, deadline, r);
        if (code == -1 || code == first || code == second)
            return code;
        if (code < 100 || code > 199)
            return code;
    }
    r->code = -1;
    return -1;
}

SocketPtr passive_setup(Socket *control, const std::string &command, FtpDataSetup *setup, FtpReply *reply) {
    if (!ftp_command(control, "PASV")) {
        reply->code = -1;
        return nullptr;
    }
    int code = ftp_code_wait(control, 227, 0, setup->timeout, reply);
    struct sockaddr_in named{}, peer{};
    if (code != 227)
        return nullptr;
    if (!ftp_pasv_parse(reply->text, &named) || !peer_address(control->fd, &peer)) {
        reply->code = -1;
        return nullptr;
    }
    // The port is the server's to choose, the host is not: it is the one we already talk to.
    if (named.sin_addr.s_addr != peer.sin_addr.s_addr) {
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &named.sin_addr, text, sizeof text);
        setup->pasv_address = text;
        putlog(LOG_WARNING | LOG_SECURITY, "ftp: PASV reply named %s: connecting to the server's own address", text);
    }
    char host[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
    int fd = net_connect(host, ntohs(named.sin_port), setup->timeout);
    if (fd < 0) {
        reply->code = -1; // the server waits for a data connection that never comes
        return nullptr;
    }
    SocketPtr data = data_socket(fd, setup->timeout);
    if (!ftp_command(control, command)) {
        reply->code = -1;
        return nullptr;
    }
    code = ftp_code_wait(control, 150, 125, setup->timeout, reply);
    return code == 150 || code == 125 ? std::move(data) : nullptr;
}

SocketPtr active_setup(Socket *control, const std::string &command, FtpDataSetup *setup, FtpReply *reply) {
    struct sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(control->fd, reinterpret_cast<struct sockaddr *>(&local), &len) != 0 ||
        local.sin_family != AF_INET || !peer_address(control->fd, &peer))
        return nullptr;
    int listener = s_socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0)
        return nullptr;
    local.sin_port = 0;
    len = sizeof local;
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&local), sizeof local) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<struct sockaddr *>(&local), &len) != 0) {
        close(listener);
        return nullptr;
    }
    std::string port = ftpport_create(&local);
    putlog(LOG_DEBUG | LOG_REQUEST, "ftp: ftpport_create: %s", port.c_str());
    SocketPtr data;
    if (ftp_command(control, "PORT", port) && ftp_code_wait(control, 200, 0, setup->timeout, reply) == 200 &&
        ftp_command(control, command)) {
        // The command's exchange, its reply and the server's connection, within one timeout.
        Clock::time_point deadline = deadline_in(setup->timeout);
        int code = code_wait_by(control, 150, 125, deadline, reply);
        if (code == 150 || code == 125) {
            int fd = accept_from(listener, peer, deadline);
            if (fd >= 0)
                data = data_socket(fd, setup->timeout);
            else
                reply->code = -1; // the transfer was announced and never came
        }
    }
    close(listener);
    return data;
}

} // namespace

int ftp_reply_read(Socket *control, int timeout, FtpReply *reply) {
    return reply_read_by(control, deadline_in(timeout), reply);
}

int ftp_code_wait(Socket *control, int first, int second, int timeout, FtpReply *reply) {
    return code_wait_by(control, first, second, deadline_in(timeout), reply);
}

bool ftp_size_parse(std::string_view reply, std::uint64_t *size) {
    if (reply.substr(0, 4) != "213 ")
        return false;
    std::size_t at = reply.find_first_not_of(' ', 4);
    std::size_t end = reply.find_first_not_of("0123456789", at == std::string_view::npos ? reply.size() : at);
    if (at == std::string_view::npos || end == at)
        return false;
    std::size_t tail = end == std::string_view::npos ? reply.size() : end;
    // Only blanks may follow, up to the end of the line: "213 12abc" is no length.
    std::string_view rest = reply.substr(tail);
    std::size_t stop = rest.find('\n');
    if (rest.substr(0, stop).find_first_not_of(" \r") != std::string_view::npos)
        return false;
    constexpr int DIGITS_MAX = 18; // below 2^63: the length is relayed as a signed count
    if (tail - at > DIGITS_MAX)
        return false;
    std::uint64_t value = 0;
    for (std::size_t i = at; i < tail; i++)
        value = value * 10 + static_cast<std::uint64_t>(reply[i] - '0');
    *size = value;
    return true;
}

bool ftp_text_safe(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

bool ftp_command(Socket *control, std::string_view verb, std::string_view argument) {
    if (!ftp_text_safe(verb) || !ftp_text_safe(argument) || verb.size() + argument.size() + 3 > COMMAND_MAX)
        return false;
    std::string line(verb);
    if (!argument.empty())
        line.append(" ").append(argument);
    line.append("\r\n");
    control->Write(line.data(), static_cast<long>(line.size()));
    control->Flush();
    return !control->error;
}

std::string ftpport_create(const struct sockaddr_in *address) {
    const auto *a = reinterpret_cast<const unsigned char *>(&address->sin_addr.s_addr);
    const auto *p = reinterpret_cast<const unsigned char *>(&address->sin_port);
    char text[32];
    std::snprintf(text, sizeof text, "%u,%u,%u,%u,%u,%u", a[0], a[1], a[2], a[3], p[0], p[1]);
    return text;
}

bool ftpport_parse(std::string_view text, struct sockaddr_in *address) {
    unsigned char bytes[6];
    std::size_t at = 0;
    for (int i = 0; i < 6; i++) {
        while (at < text.size() && text[at] == ' ')
            at++;
        unsigned value = 0;
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[at] - '0');
            at++;
            digits++;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return false;
        bytes[i] = static_cast<unsigned char>(value);
        while (at < text.size() && text[at] == ' ')
            at++;
        if (i < 5) {
            if (at >= text.size() || text[at] != ',')
                return false;
            at++;
        }
    }
    if (at != text.size())
        return false;
    struct sockaddr_in parsed{};
    parsed.sin_family = AF_INET;
    std::memcpy(&parsed.sin_addr.s_addr, bytes, 4);
    std::memcpy(&parsed.sin_port, bytes + 4, 2);
    *address = parsed;
    return true;
}

bool ftp_pasv_parse(std::string_view reply, struct sockaddr_in *address) {
    // The text after the code: servers differ in what surrounds the numbers ("(h1,...,p2)" mostly).
    std::size_t at = reply.size() > 4 ? 4 : reply.size();
    while (at < reply.size()) {
        std::size_t start = reply.find_first_of("0123456789", at);
        if (start == std::string_view::npos)
            return false;
        std::size_t end = reply.find_first_not_of("0123456789, ", start);
        std::string_view run = reply.substr(start, end == std::string_view::npos ? reply.size() - start : end - start);
        while (!run.empty() && (run.back() == ' ' || run.back() == ','))
            run.remove_suffix(1);
        if (ftpport_parse(run, address))
            return true;
        if (end == std::string_view::npos)
            return false;
        at = end;
    }
    return false;
}

SocketPtr ftp_transfer_setup(Socket *control, const std::string &command, FtpDataSetup *setup, FtpReply *reply) {
    reply->code = -1;
    reply->text.clear();
    return setup->passive ? passive_setup(control, command, setup, reply)
                          : active_setup(control, command, setup, reply);
}
