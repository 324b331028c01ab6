#pragma once

#include <string>

namespace uploader::core {

// Inside a catch block: a description of the exception being handled (its what() when it has one).
std::string DescribeCurrentException();
// The current call stack as text, for logs of faults caught at a task's top level.
std::string StackTrace();

}  // namespace uploader::core
