// The environment the partition process starts with: nothing of the
// platform's but what the sanitizer runtimes of a test build read. On the
// target the partition has no environment at all; here a library it links
// (OpenSSL reads OPENSSL_ia32cap when it loads, before any partition code
// runs) could otherwise be steered by whoever started the platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// The variables passed on, by name.
inline constexpr std::string_view PARTITION_ENVIRONMENT_NAMES[] = {
    "ASAN_OPTIONS",         "UBSAN_OPTIONS", "LSAN_OPTIONS",
    "ASAN_SYMBOLIZER_PATH", "PATH", // where the sanitizers look for a symbolizer
};

// The "NAME=value" entries of From (an environ-style list, ended by NULL)
// whose names are in PARTITION_ENVIRONMENT_NAMES, in From's order.
std::vector<std::string> PartitionEnvironment(char *const *From);

} // namespace Platform
