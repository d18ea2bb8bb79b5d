// A small HTTP/1.1 client for tests of qcboard: one request on a connection of its own
// to a loopback port, the whole reply read until the server closes.
#pragma once
#include <map>
#include <string>

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Sends `method target` with the extra header lines (each ending in \r\n) and reads the
// reply; false with the reason when the connection or the reply failed.
[[nodiscard]] bool http_request(int port, const std::string &method, const std::string &target, HttpReply *out,
                                std::string *err, const std::string &extra_headers = "");
// The same with raw bytes for the request head, for requests no client would send.
[[nodiscard]] bool http_raw(int port, const std::string &request, HttpReply *out, std::string *err);
