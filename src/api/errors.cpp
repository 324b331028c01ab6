/*
 * Turns failures into HTTP answers and parses path IDs. Controllers pass service errors through
 * mapServiceError, which picks a status by sentinel; jsonErrorHandler later writes the error as
 * JSON in the client's language. An error still without a status by then becomes a 500.
 */
#include "api/errors.hpp"

#include <initializer_list>

#include "api/lang.hpp"
#include "core/json.hpp"
#include "core/sentinels.hpp"

namespace uploader::api {

namespace {

bool isAny(const Error& err, std::initializer_list<const Sentinel*> ids) {
    for (const Sentinel* id : ids) {
        if (is(err, *id)) return true;
    }
    return false;
}

}  // namespace

Error mapServiceError(const Error& err) {
    // Takes the text of the validation error that find returned, not that of err, which may be
    // another error around it.
    if (const Error* validation = find(err, ErrValidation)) return Error::Status(422, validation->text());
    if (isAny(err, {&ErrNotFound, &ErrLinkInvalid, &ErrCodeNotFound, &ErrNotBlocked})) {
        // One fixed text for all four cases, so the answer does not tell which applied.
        return Error::Status(404, "nicht gefunden");
    }
    if (isAny(err, {&ErrUsernameTaken, &ErrPasswordTooShort, &ErrInvalidUsername, &ErrUnknownRole, &ErrTitleEmpty,
                    &ErrInvalidScope, &ErrInvalidFileName, &ErrTargetDirNotAbsolute, &ErrTargetDirControl,
                    &ErrExpiryInPast,
                    &ErrNameRequired})) {
        return Error::Status(422, err.text());
    }
    if (isAny(err, {&ErrSystemUserImmutable, &ErrPrivilegeEscalation, &ErrAdminDemotion, &ErrLinkDisabled})) {
        return Error::Status(403, err.text());
    }
    if (is(err, ErrLinkExpired)) return Error::Status(410, err.text());
    return err;
}

Result<std::uint32_t> paramID(const http::Context& ctx) {
    const std::string_view text = ctx.Param("id");
    if (text.empty()) return fail(Error::Status(400, "ungültige ID"));
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return fail(Error::Status(400, "ungültige ID"));
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        // "4294967295" passes; "4294967296" fails at its last digit, where 429496729 * 10 + 6
        // exceeds the limit.
        if (value > 0xFFFFFFFFull) return fail(Error::Status(400, "ungültige ID"));
    }
    return static_cast<std::uint32_t>(value);
}

Status jsonErrorHandler(http::Context& ctx, const Error& err) {
    int status = 500;
    std::string message = "interner Serverfehler";
    // Status 0 means nobody chose one: the client then gets the general message, and the error's
    // own text stays out of the answer.
    if (err.status() != 0) {
        status = err.status();
        message = err.text();
    }
    const std::string_view language = FromAcceptLanguage(ctx.req.Header("Accept-Language"));
    return ctx.JSON(core::Json{{"error", Translate(language, message)}}, status);
}

}  // namespace uploader::api
