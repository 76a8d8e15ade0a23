// cabinet: the Brakmor control-plane server and its operator commands.
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "cabinet/cli/cli.h"
#include "platform/process/console.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  kestrom::cabinet::CliIO io;
  io.out = [](const std::string& s) { std::cout << s << std::flush; };
  io.err = [](const std::string& s) { std::cerr << s << std::flush; };
  io.read_stdin = [] {
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  };
  io.read_secret = [](const std::string& prompt) { return kestrom::platform::ReadSecretLine(prompt); };
  return kestrom::cabinet::RunCli(args, io);
}
