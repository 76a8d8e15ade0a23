// The operator panel's front-end files, embedded into the program when it
// is built (a generated source turns the bundled files into byte arrays).
//
// Thread-safety: constant data; read from any thread.
#pragma once

#include <string_view>

namespace kestrom::cabinet {

struct Asset {
  std::string_view path;  // "/assets/app.js"; the page itself is "/index.html"
  std::string_view content_type;
  std::string_view body;
};

// The embedded file at `path`, or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace kestrom::cabinet
