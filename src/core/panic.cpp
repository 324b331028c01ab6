/*
 * Turns a caught fault into log text: one function rethrows the active exception to read its
 * message, so calling it with none active terminates the process.
 */
#include "core/panic.hpp"

#include <exception>

#include <boost/stacktrace.hpp>

namespace uploader::core {

std::string DescribeCurrentException() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unbekannte Ausnahme";
    }
}

std::string StackTrace() { return boost::stacktrace::to_string(boost::stacktrace::stacktrace()); }

}  // namespace uploader::core
