// The tests' HTTP client: plain sockets, a receive timeout so a hung server fails the test
// instead of hanging it, and a parser that takes only what arrived.
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

// Sends one request to a loopback port, collects bytes until the server closes or a call times
// out, then splits them into status, headers and body. http_request only composes the request text
// and hands it to http_raw. The end of the reply is found by the close, not by Content-Length, so
// the request must lead the server to close the connection.
bool http_raw(int port, const std::string &request, HttpReply *out, std::string *err) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = strerror(errno);
        return false;
    }
    // The 20 s limit holds for each send or recv call, not for the whole exchange.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        *err = std::string("connect: ") + strerror(errno);
        close(fd);
        return false;
    }
    size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // A failed send does not end the exchange: the server may have answered before reading
        // everything, and that reply is still read below.
        if (n <= 0) break;
        sent += (size_t)n;
    }
    std::string raw;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && raw.empty()) *err = std::string("recv: ") + strerror(errno);
            break;
        }
        raw.append(buf, (size_t)n);
    }
    close(fd);
    size_t head_end = raw.find("\r\n\r\n");
    if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos || raw.size() < 12) {
        // An earlier recv error is the better reason, so it is not overwritten.
        if (err->empty()) *err = "no HTTP reply: \"" + raw.substr(0, 200) + "\"";
        return false;
    }
    *out = HttpReply{};
    out->status = atoi(raw.c_str() + 9);
    size_t at = raw.find("\r\n") + 2;
    // The last header line ends at head_end itself, which moves at to head_end + 2 and stops the
    // loop.
    while (at < head_end) {
        size_t end = raw.find("\r\n", at);
        std::string line = raw.substr(at, end - at);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon), value = line.substr(colon + 1);
            for (char &c : name) c = (char)tolower((unsigned char)c);
            while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            out->headers[name] = value;
        }
        at = end + 2;
    }
    out->body = raw.substr(head_end + 4);
    return true;
}

bool http_request(int port, const std::string &method, const std::string &target, HttpReply *out, std::string *err,
                  const std::string &extra_headers) {
    // Without Connection: close the server could keep the connection open, and http_raw would wait
    // for its timeout.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
    if (method == "POST" || method == "PUT") req += "Content-Length: 4\r\n\r\nabcd";
    else req += "\r\n";
    return http_raw(port, req, out, err);
}
