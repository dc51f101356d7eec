#pragma once
// Descriptor pairs for the I/O tests (pipes, socketpairs, TCP on loopback)
// and a checksum for streams of bytes.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace iotest {

enum class Transport { Pipe, SocketPair, Tcp };

inline const char* name(Transport t) {
    switch (t) {
    case Transport::Pipe: return "pipe";
    case Transport::SocketPair: return "socketpair";
    case Transport::Tcp: return "tcp";
    }
    return "?";
}

inline void setNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Both ends of one connection; closes what is still open.
struct Channel {
    int in = -1;   // bytes written to out arrive here
    int out = -1;  // for sockets, the same connection the other way round
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    Channel(Channel&& o) noexcept : in(o.in), out(o.out) { o.in = o.out = -1; }
    Channel& operator=(Channel&& o) noexcept {
        std::swap(in, o.in);
        std::swap(out, o.out);
        return *this;
    }
    ~Channel() {
        closeIn();
        closeOut();
    }
    void closeIn() {
        if (in >= 0) close(in);
        in = -1;
    }
    void closeOut() {
        if (out >= 0) close(out);
        out = -1;
    }
    bool ok() const { return in >= 0 && out >= 0; }
};

// A connected TCP pair on 127.0.0.1, both ends blocking; {-1, -1} on failure.
inline Channel tcpPair() {
    Channel c;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener >= 0) close(listener);
        return c;
    }
    c.out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.out >= 0 && connect(c.out, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
        c.in = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    int one = 1;
    if (c.ok()) {
        setsockopt(c.out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(c.in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return c;
}

inline Channel channel(Transport t, bool nonBlocking) {
    Channel c;
    int fds[2];
    switch (t) {
    case Transport::Pipe:
        if (pipe2(fds, O_CLOEXEC) == 0) c.in = fds[0], c.out = fds[1];
        break;
    case Transport::SocketPair:
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0)
            c.in = fds[0], c.out = fds[1];
        break;
    case Transport::Tcp: c = tcpPair(); break;
    }
    if (c.ok()) {
        setNonBlocking(c.in, nonBlocking);
        setNonBlocking(c.out, nonBlocking);
    }
    return c;
}

// Makes the kernel buffers between out and in as small as it allows, so
// that large transfers are cut into many partial ones.
inline void shrinkBuffers(Transport t, const Channel& c) {
    int small = 4096;
    switch (t) {
    case Transport::Pipe: fcntl(c.out, F_SETPIPE_SZ, small); break;
    case Transport::SocketPair:
        setsockopt(c.out, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        setsockopt(c.in, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        break;
    case Transport::Tcp:
        // Loopback TCP with buffers shrunk after the handshake crawls on
        // delayed acknowledgements; its default buffers are still far
        // smaller than the transfers.
        break;
    }
}

// A reproducible stream of bytes that differs for every seed.
inline std::vector<unsigned char> pattern(std::size_t len, std::uint32_t seed) {
    std::vector<unsigned char> bytes(len);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<unsigned char>(x >> 24);
    }
    return bytes;
}

// A checksum of a stream fed in pieces of any size: FNV-1a over 64-bit
// words, the bytes of a word carried over between pieces.
class Checksum {
public:
    void add(const void* data, std::size_t len) {
        auto* p = static_cast<const unsigned char*>(data);
        for (; len && carried_; --len) carry(*p++);
        for (; len >= 8; len -= 8, p += 8) {
            std::uint64_t word;
            std::memcpy(&word, p, 8);
            mix(word);
        }
        for (; len; --len) carry(*p++);
    }
    std::uint64_t result() const { return (value_ ^ partial_ ^ carried_) * 1099511628211ull; }

private:
    void mix(std::uint64_t word) { value_ = (value_ ^ word) * 1099511628211ull; }
    void carry(unsigned char byte) {
        std::memcpy(reinterpret_cast<unsigned char*>(&partial_) + carried_, &byte, 1);
        if (++carried_ == 8) {
            mix(partial_);
            partial_ = 0;
            carried_ = 0;
        }
    }
    std::uint64_t value_ = 14695981039346656037ull;
    std::uint64_t partial_ = 0;
    unsigned carried_ = 0;
};

inline std::uint64_t checksum(const std::vector<unsigned char>& bytes) {
    Checksum c;
    c.add(bytes.data(), bytes.size());
    return c.result();
}

}  // namespace iotest
