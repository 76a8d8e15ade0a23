// Command-line flag parsing with the conventions of Go's flag package,
// which the console commands follow: "-name value", "-name=value", "--name"
// forms; boolean flags take no separate value; parsing stops at the first
// non-flag argument or after "--"; "-h" and "-help" ask for the usage.
//
// Errors are returned, never fatal: Parse writes the error line (if any)
// and the usage text to the output function and returns the error, so the
// caller decides the exit code.
//
// Thread-safety: a FlagSet is used from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrom::base {

// The error Parse returns for "-h" / "-help".
const Error& ErrHelp();

class FlagSet {
 public:
  using Output = std::function<void(const std::string&)>;
  FlagSet(std::string name, Output output);

  // Registers a flag; the pointer must outlive Parse and receives the
  // default at once.
  void String(std::string* target, const std::string& name, std::string def,
              const std::string& usage);
  void Int(int64_t* target, const std::string& name, int64_t def, const std::string& usage);
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);

  // Parses `args` (without the program or command name).
  Error Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <name>:" followed by one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    enum class Kind { kString, kInt, kBool } kind;
    void* target;
    std::string def;
    std::string usage;
  };
  Error Fail(Error err);
  Error Set(const std::string& name, const Flag& flag, const std::string& value);

  std::string name_;
  Output output_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace kestrom::base
