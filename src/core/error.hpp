#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace uploader {

// Identity of a sentinel error; errors are compared by the address of their sentinel, never by text.
struct Sentinel {
    std::string_view text;
};

// An error value: its full text, an optional cause (kept for identity checks), an optional sentinel
// identity and, for status errors, the HTTP status that answers it.
class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    Error(const Sentinel& id) : text_(id.text), id_(&id) {}  // NOLINT: sentinels convert implicitly

    static Error Status(int status, std::string message) {
        Error e(std::move(message));
        e.status_ = status;
        return e;
    }
    static Error WithIdentity(const Sentinel& id, std::string text) {
        Error e(std::move(text));
        e.id_ = &id;
        return e;
    }

    const std::string& text() const { return text_; }
    const Sentinel* identity() const { return id_; }
    const Error* cause() const { return cause_.get(); }
    int status() const { return status_; }

    friend Error wrap(std::string_view context, Error cause);

private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
    const Sentinel* id_ = nullptr;
    int status_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> fail(const Sentinel& id) { return std::unexpected<Error>(Error(id)); }

// "context: <text of cause>", keeping the cause for identity checks.
inline Error wrap(std::string_view context, Error cause) {
    Error e(std::string(context) + ": " + cause.text_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

// Walks the cause chain and returns the first error with this identity, or nullptr.
inline const Error* find(const Error& e, const Sentinel& id) {
    for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
        if (cur->identity() == &id) return cur;
    }
    return nullptr;
}

inline bool is(const Error& e, const Sentinel& id) { return find(e, id) != nullptr; }

// The first status error in the cause chain, or nullptr.
inline const Error* findStatus(const Error& e) {
    for (const Error* cur = &e; cur != nullptr; cur = cur->cause()) {
        if (cur->status() != 0) return cur;
    }
    return nullptr;
}

// Shared sentinels.
inline constexpr Sentinel ErrNotFound{"nicht gefunden"};
// Marks a ValidationError: input that breaks a service rule; its text is the message for the user.
inline constexpr Sentinel ErrValidation{"validation"};

inline Error ValidationError(std::string msg) { return Error::WithIdentity(ErrValidation, std::move(msg)); }

}  // namespace uploader
