// Text from outside (a file name, a host's parameter string) inside a
// message, quoted so that it cannot break the message's one line. Shared by
// the tool and the host wrappers, which must not link the tool.
#pragma once

#include <string>
#include <string_view>

namespace speckwell::host {

// 'text' with control characters escaped (\n, \t, \r, \xHH) and backslashes
// doubled.
std::string Quoted(std::string_view text);

}  // namespace speckwell::host
