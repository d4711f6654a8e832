#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace plat {

// Which server certificates a request accepts. The box and the maker's cloud present
// self-signed certificates, which their callers accept (AcceptAny); Verify checks the chain
// (against caPem when given, else the system's authorities) and the host name.
enum class TlsPolicy { Verify, AcceptAny };

// One part of a multipart/form-data body: inline data, or a file read when it is sent.
struct MultipartPart {
    std::string name;
    std::string data;         // used when filePath is empty
    std::string filePath;     // a file to send as this part
    std::string fileName;     // the part's filename= (files usually carry one)
    std::string contentType;  // empty: none given
};

// One HTTP request for HttpSession. Plain value; the session copies it.
//
// The body is one of: `body` (data: JSON, form text, raw bytes), `multipart`, or `uploadFile`
// (the file's bytes from an offset, read in chunks while sending). A download writes the reply
// body into `downloadFile` from its offset instead of collecting it, but only for a 2xx status;
// any other reply is collected as a small body and leaves the file untouched.
struct HttpRequest {
    enum class Method { Get, Post, Put, Delete, Head };

    struct UploadFile {
        std::string path;
        int64_t offset = 0;   // first byte to send; must not lie beyond the file's end
        int64_t length = -1;  // bytes to send; -1: to the end of the file as it is at the start
    };
    struct DownloadFile {
        std::string path;    // created when missing
        int64_t offset = 0;  // the body lands here; bytes beyond are cut off when the reply
                             // starts; must not lie beyond the file's end
    };

    std::string url;  // absolute, query included (already percent-encoded)
    Method method = Method::Get;
    std::vector<std::pair<std::string, std::string>> headers;

    std::string body;
    std::vector<MultipartPart> multipart;
    std::optional<UploadFile> uploadFile;
    std::optional<DownloadFile> downloadFile;

    // Deliver the body chunk by chunk through HttpCallbacks::onData (and collect nothing).
    bool streamBody = false;

    double connectTimeout = 30;  // seconds to establish the connection (TLS included); 0: none
    double idleTimeout = 60;     // seconds without any byte moving, in either direction
                                 // (connecting included); 0: none
    double totalTimeout = 0;     // seconds for the whole exchange; 0: none

    TlsPolicy tls = TlsPolicy::Verify;
    std::string caPem;  // Verify only: trust these certificates (PEM) instead of the system's

    size_t maxBodyBytes = 64u << 20;  // a longer collected body fails the request
};

}  // namespace plat
