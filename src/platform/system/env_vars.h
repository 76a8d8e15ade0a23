// Process environment variables, in UTF-8.
//
// Thread-safety: reads may run concurrently with each other; SetEnv changes
// process-wide state and is meant for start-up and tests.
#pragma once

#include <optional>
#include <string>

namespace kestrom::platform {

// The variable's value; nullopt when it is not set.
std::optional<std::string> GetEnv(const std::string& name);
// Sets the variable; an empty value removes it.
void SetEnv(const std::string& name, const std::string& value);
// The separator of lists such as PATH (";" on Windows, ":" elsewhere).
extern const char* const kPathListSeparator;

}  // namespace kestrom::platform
