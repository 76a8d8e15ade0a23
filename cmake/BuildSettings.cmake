# Build-time settings of the agent, in one place. Override any of them at
# configure time, e.g. -DKESTROM_CONTROL_PLANE_URL=https://panel.example.
#
# The addresses below default to the shipped product's. A tree built for
# tests (KESTROM_TEST_BUILD) instead points every one of them at a closed
# port on loopback, so that no test of such a build can reach another
# machine, whatever path of the agent it runs (enrollment's public-address
# lookup, "Protect my IP", the WebView2 download, the default control
# plane). An address a test needs is given to the agent explicitly (a
# server named at enrollment, a test's own listener). Configuring a test
# tree with an address off loopback is refused.
set(_kestrom_release_addresses
    CONTROL_PLANE_URL "https://api.brakmor.com"
    PUBLIC_IP_URL "https://api.ipify.org"
    SITE_URL "https://brakmor.com"
    WEBVIEW2_BOOTSTRAPPER_URL "https://go.microsoft.com/fwlink/p/?LinkId=2124703")
# Port 9 (discard) on loopback: nothing listens there, so a connection is
# refused at once. The paths stay those of the real addresses.
set(_kestrom_test_addresses
    CONTROL_PLANE_URL "https://127.0.0.1:9"
    PUBLIC_IP_URL "https://127.0.0.1:9/"
    SITE_URL "https://127.0.0.1:9"
    WEBVIEW2_BOOTSTRAPPER_URL "https://127.0.0.1:9/fwlink/p/?LinkId=2124703")
set(_kestrom_address_docs
    CONTROL_PLANE_URL "Default control-plane base URL"
    PUBLIC_IP_URL "Public-address echo service"
    SITE_URL "Web site address"
    WEBVIEW2_BOOTSTRAPPER_URL
    "Where the app window downloads the WebView2 runtime installer (Microsoft's link redirector)")

list(LENGTH _kestrom_release_addresses _n)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE 0 ${_last} 2)
  math(EXPR _j "${_i} + 1")
  list(GET _kestrom_release_addresses ${_i} _name)
  list(GET _kestrom_release_addresses ${_j} _release)
  list(GET _kestrom_test_addresses ${_j} _test)
  list(GET _kestrom_address_docs ${_j} _doc)
  set(_var KESTROM_${_name})
  if(KESTROM_TEST_BUILD)
    set(_want "${_test}")
    set(_other "${_release}")
  else()
    set(_want "${_release}")
    set(_other "${_test}")
  endif()
  set(${_var} "${_want}" CACHE STRING "${_doc}")
  # A tree switched between a test build and a release build (or configured
  # before these defaults existed) holds the other kind's default in its
  # cache: replace it. An address the builder chose is kept.
  if("${${_var}}" STREQUAL "${_other}")
    set(${_var} "${_want}" CACHE STRING "${_doc}" FORCE)
  endif()
  if(KESTROM_TEST_BUILD AND
     NOT "${${_var}}" MATCHES "^https?://(127\\.0\\.0\\.1|localhost|\\[::1\\])(:[0-9]+)?(/.*)?$")
    message(FATAL_ERROR "${_var} is \"${${_var}}\": a build made for tests (KESTROM_TEST_BUILD) "
                        "may only name loopback addresses")
  endif()
endforeach()

set(KESTROM_VERSION "${PROJECT_VERSION}" CACHE STRING "Agent version")
set(KESTROM_SERVER_PUB_PIN "" CACHE STRING "Pinned control-plane Ed25519 public key (hex); empty: no pin")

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
