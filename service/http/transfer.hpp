// What one transfer's libcurl callbacks share, and the callbacks themselves: the request body read
// from memory or a file range (and rewound on the transport's asking), the answer's status line,
// headers and body kept within the client's limit, the progress and cancel checks, and the socket
// set to close on exec. None of them lets an exception out; a failure is noted in the Transfer for
// transfer_error to word.
#pragma once
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "service/http/http_client.hpp"

namespace mivo::http {

// Everything the transfer's C callbacks share; none of them lets an exception out.
struct Transfer {
    // Body source.
    const std::string* memory = nullptr;
    int fd = -1;
    std::string file_label;
    std::uint64_t file_offset = 0;
    std::uint64_t body_len = 0;
    std::uint64_t body_pos = 0;

    Response* response = nullptr;
    std::size_t max_response = 0;

    const SendOptions* options = nullptr;
    std::uint64_t last_reported = std::numeric_limits<std::uint64_t>::max();

    bool too_large = false;
    bool canceled = false;
    std::string body_error;      // the request body could not be read
    std::string body_reason;     // why, in the system's words
    std::string callback_error;  // the caller's progress function failed

    bool cancel_raised() const {
        return options->cancel && options->cancel->load(std::memory_order_relaxed);
    }
};

// The system's words for an errno value.
std::string system_text(int err);

// libcurl's read, seek, write, header, socket and progress functions; `user` is the Transfer.
std::size_t read_body(char* buf, std::size_t size, std::size_t n, void* user);
int seek_body(void* user, curl_off_t offset, int origin);
std::size_t write_answer(char* data, std::size_t size, std::size_t n, void* user);
std::size_t header_line(char* data, std::size_t size, std::size_t n, void* user);
int socket_opened(void*, curl_socket_t fd, curlsocktype);
int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow);

}  // namespace mivo::http
