/*
 * Feeds a request body to libcurl and collects the answer, with one Transfer carrying all state
 * between the calls. read_body advances `body_pos` and seek_body resets it, while header_line and
 * write_answer fill the shared Response. Cancellation, a failed body read, an oversized answer and
 * a throwing caller's function are noted in the Transfer before the return value that makes
 * libcurl stop, so the cause can still be told afterwards.
 */
#include "service/http/transfer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/runtime/child_descriptors.hpp"

namespace mivo::http {

std::string system_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in `buf`.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? std::string(text) : std::string();
}

std::size_t read_body(char* buf, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel_raised()) {
        t->canceled = true;
        return CURL_READFUNC_ABORT;
    }
    const std::uint64_t left = t->body_len - t->body_pos;
    // The minimum is taken in 64 bits before narrowing: with 10 bytes left and room for 16384,
    // `want` is 10.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * n));
    // Zero tells libcurl that the body is complete.
    if (want == 0) return 0;
    if (t->memory) {
        std::memcpy(buf, t->memory->data() + t->body_pos, want);
        t->body_pos += want;
        return want;
    }
    std::size_t got = 0;
    while (got < want) {
        // pread takes an absolute offset and leaves the descriptor's own position alone, so a
        // rewind only has to change `body_pos`. With `file_offset` 100, `body_pos` 20 and `got` 5,
        // it reads from byte 125.
        const ssize_t r = ::pread(t->fd, buf + got, want - got,
                                  static_cast<off_t>(t->file_offset + t->body_pos + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            t->body_reason = system_text(errno);
            t->body_error = "cannot read " + t->file_label + ": " + t->body_reason;
            return CURL_READFUNC_ABORT;
        }
        // The file ended before `want` was met. Bytes already gathered are still handed over; the
        // next call gets none and reports the early end.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    // Returning 0 here would pass for a normal end of the body, so a file shorter than `body_len`
    // has to abort instead.
    if (got == 0) {
        t->body_reason = "it ended early";
        t->body_error = "cannot read " + t->file_label + ": early eof";
        return CURL_READFUNC_ABORT;
    }
    t->body_pos += got;
    return got;
}

int seek_body(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    // An offset equal to `body_len` is accepted: the next read then returns 0.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > t->body_len) {
        return CURL_SEEKFUNC_FAIL;
    }
    t->body_pos = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

std::size_t write_answer(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    // Runs before the piece is stored or checked against the limit, so the body does not yet hold
    // these `len` bytes; it runs with `keep_body` off too.
    if (t->options->on_answer_bytes) {
        try {
            t->options->on_answer_bytes(*t->response, len);
        } catch (...) {
            t->callback_error = "the download progress function failed";
            return 0;
        }
    }
    // Reporting all bytes as taken keeps the transfer going though nothing is stored, and the size
    // limit does not apply.
    if (!t->options->keep_body) return len;
    try {
        // With a limit of 100 and 90 bytes held, a piece of 20 adds 10 and stops the transfer; a
        // piece of exactly 10 still fits.
        if (t->response->body.size() + len > t->max_response) {
            // Kept up to the limit, so the answer has the part that fits.
            t->response->body.append(data, t->max_response - t->response->body.size());
            t->too_large = true;
            return 0;  // makes the transfer fail with a write error
        }
        t->response->body.append(data, len);
    } catch (...) {
        t->too_large = true;
        return 0;
    }
    return len;
}

std::size_t header_line(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
        if (line.starts_with("HTTP/")) {
            t->response->headers.clear();  // a new answer begins (after "100 Continue", say)
            // Its status, for those who watch the body arrive; the final one is set at the end.
            if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
                std::uint16_t code = 0;
                // "HTTP/1.1 503" builds 5, 50, 503; a character that is no digit counts as 0.
                for (char c : line.substr(sp + 1, 3)) code = std::uint16_t(code * 10 + (c >= '0' && c <= '9' ? c - '0' : 0));
                t->response->status = code;
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos &&
                                                      t->response->headers.size() < 500) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            // Names keep the case they came in, since header_value ignores it when comparing. Once
            // 500 headers are held, further ones are dropped without failing the transfer.
            t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
    } catch (...) {
        // Any count other than `len` makes libcurl fail the transfer, and no exception may cross
        // its C code.
        return 0;
    }
    return len;
}

// Every connection's socket closes on exec: no program this one starts may hold it.
int socket_opened(void*, curl_socket_t fd, curlsocktype) {
    close_on_exec(fd);
    return CURL_SOCKOPT_OK;
}

int progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel_raised()) {
        t->canceled = true;
        // A nonzero return makes libcurl abort.
        return 1;
    }
    if (t->options->on_upload_progress && t->body_len > 0) {
        // Clamped to 0 through `body_len`, so the caller's function never sees more sent than the
        // total.
        const std::uint64_t sent = std::min<std::uint64_t>(ulnow < 0 ? 0 : static_cast<std::uint64_t>(ulnow), t->body_len);
        // libcurl calls this often without progress, so only a changed count is passed on.
        // `last_reported` starts at the largest value, which lets the first report be 0.
        if (sent != t->last_reported) {
            t->last_reported = sent;
            try {
                t->options->on_upload_progress(sent, t->body_len);
            } catch (...) {
                t->callback_error = "the upload progress function failed";
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace mivo::http
