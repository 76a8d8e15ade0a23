# Build-time settings of the agent, in one place. Override any of them at
# configure time, e.g. -DKESTROM_CONTROL_PLANE_URL=https://panel.example.
set(KESTROM_VERSION "${PROJECT_VERSION}" CACHE STRING "Agent version")
set(KESTROM_CONTROL_PLANE_URL "https://api.brakmor.com" CACHE STRING "Default control-plane base URL")
set(KESTROM_SERVER_PUB_PIN "" CACHE STRING "Pinned control-plane Ed25519 public key (hex); empty: no pin")
set(KESTROM_PUBLIC_IP_URL "https://api.ipify.org" CACHE STRING "Public-address echo service")
set(KESTROM_SITE_URL "https://brakmor.com" CACHE STRING "Web site address")
set(KESTROM_WEBVIEW2_BOOTSTRAPPER_URL "https://go.microsoft.com/fwlink/p/?LinkId=2124703" CACHE STRING
    "Where the app window downloads the WebView2 runtime installer (Microsoft's link redirector)")

# The version's numeric parts feed the exe's version resource and the installer
# package, so every place shows the one KESTROM_VERSION.
if(NOT KESTROM_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "KESTROM_VERSION must be major.minor.patch, got \"${KESTROM_VERSION}\"")
endif()
set(KESTROM_VERSION_MAJOR ${CMAKE_MATCH_1})
set(KESTROM_VERSION_MINOR ${CMAKE_MATCH_2})
set(KESTROM_VERSION_PATCH ${CMAKE_MATCH_3})

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/build_settings.h @ONLY)
