// The app window's page: one self-contained HTML document (styles, script,
// fonts, logo and flags inlined) built from web/ at build time, and the
// script the window host injects before it so the page can reach the host's
// bindings (message protocol in docs/window-page.md).
//
// Both texts are constant, UTF-8, and safe to read from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrom::window {

// The document the host loads into the window.
std::string_view PageDocument();

// The script the host runs in every document before the page's own script.
std::string_view PageBindingsScript();

// The document's length in bytes and its 64-bit FNV-1a digest, as computed by
// the generator; they let a test check that the embedded text came through
// the compiler unchanged.
extern const std::size_t kPageDocumentSize;
extern const std::uint64_t kPageDocumentFnv1a;

}  // namespace kestrom::window
